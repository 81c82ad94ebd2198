/*
 * Picks a camera's motion engine. Defaults are applied to a copy so the caller's camera stays
 * untouched. "difference" is built in process; "mog2" and "knn" go through NativeDetector::start,
 * and its error is passed on.
 */
#include "nvr/motion/motion_detector.h"

#include "nvr/motion/difference_detector.h"
#include "nvr/motion/native_detector.h"

namespace morvane::nvr {

Result<std::unique_ptr<MotionDetector>> newMotionDetector(const base::Context& ctx, const std::string& helper,
                                                          const Camera& camera) {
  Camera c = camera;
  c.motionDefaults();
  if (c.MotionEngine == "difference") return std::make_unique<DifferenceDetector>(std::move(c));
  if (c.MotionEngine == "mog2" || c.MotionEngine == "knn") {
    auto native = NativeDetector::start(ctx, helper, c);
    if (!native) return fail(native.error());
    return std::unique_ptr<MotionDetector>(std::move(*native));
  }
  return fail("unknown motion detector");
}

}  // namespace morvane::nvr
