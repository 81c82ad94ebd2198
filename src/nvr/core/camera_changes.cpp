// Applying camera changes: Save and saveLocked decide whether a stored
// camera's worker keeps running, receives new motion settings or restarts;
// startWorker starts a worker the way every caller shares.
#include "nvr/core/service.h"

namespace morvane::nvr {

morvane::Status Service::motionHelperRequirement(const Camera& c) const {
  if (!c.Motion || (c.Mode == "disabled" && c.ScheduleID.empty())) return {};
  auto opencv = [](const std::string& engine) { return engine == "mog2" || engine == "knn"; };
  bool needsHelper = opencv(c.MotionEngine) || (c.MotionEngine == "onvif" && opencv(c.MotionFallback));
  if (needsHelper && motionVersion.empty()) {
    return fail("OpenCV detectors are unavailable; install the motion helper and restart Morvane",
                ErrorKind::Invalid);
  }
  return {};
}

// Not built yet: no worker is started.
void Service::startWorker(const Camera&) {}

}  // namespace morvane::nvr
