/*
 * Scores each picture against the one before it and marks it active when the score reaches a
 * threshold that falls as the camera's sensitivity rises.
 */
#include "nvr/motion/difference_detector.h"

#include <algorithm>
#include <chrono>

#include "nvr/motion/motion_score.h"

namespace morvane::nvr {

Result<MotionSample> DifferenceDetector::Step(Picture picture) {
  // The size check comes first, so a wrong-sized picture never becomes the reference, and the
  // in-place copy below always fits previous_.
  if (picture.size() != kPictureBytes) return fail("invalid motion frame");
  const auto start = std::chrono::steady_clock::now();
  if (previous_.empty()) {
    previous_.assign(picture.begin(), picture.end());
    return MotionSample{};
  }
  MotionSample s;
  s.Score = MotionScore(previous_, picture, camera_.Zones);
  std::copy(picture.begin(), picture.end(), previous_.begin());
  // Example: sensitivity 50 gives 0.5 + 50 × 0.12 = 6.5, so a score of 6.5 or more is active.
  s.Active = s.Score >= 0.5 + (100 - camera_.Sensitivity) * 0.12;
  s.Ready = true;
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
  s.ProcessMS = double(micros.count()) / 1000;
  return s;
}

}  // namespace morvane::nvr
