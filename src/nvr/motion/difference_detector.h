// DifferenceDetector: the built-in engine "difference", which scores each
// picture against the one before it with MotionScore. Not thread-safe; the
// motion loop serialises. Made by newMotionDetector.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "nvr/motion/motion_detector.h"

namespace morvane::nvr {

class DifferenceDetector : public MotionDetector {
 public:
  // camera has its motion defaults applied.
  explicit DifferenceDetector(Camera camera) : camera_(std::move(camera)) {}

  void Close() override {}
  int PID() const override { return 0; }
  // A picture of another size fails with "invalid motion frame". The first
  // picture only becomes the reference and is never Ready; every later one is
  // Ready and Active when its score reaches 0.5 % at sensitivity 100, rising
  // by 0.12 points per step down to 12.38 % at sensitivity 1.
  Result<MotionSample> Step(Picture picture) override;

 private:
  const Camera camera_;
  std::vector<uint8_t> previous_;  // empty until the first picture
};

}  // namespace morvane::nvr
