#include "nvr/motion/motion_confirmation.h"

#include <algorithm>

#include "base/ids.h"

namespace morvane::nvr {

MotionConfirmation::MotionConfirmation(const Camera& camera)
    : confirm_(std::max(camera.MotionConfirm, 1)),
      preMS_(int64_t{camera.Pre} * 1000),
      postMS_(int64_t{camera.Post} * 1000) {}

std::optional<MotionEventWrite> MotionConfirmation::observe(const MotionSample& sample, int64_t now) {
  if (sample.Ready && sample.Active) {
    if (run_ == 0) runStart_ = now;
    run_++;
  } else {
    run_ = 0;
  }
  if (run_ < confirm_) return std::nullopt;

  // A quiet gap longer than Post has let the last event end; the new one
  // reaches Pre seconds back from the first picture of this run.
  if (event_.empty() || now > lastActive_ + postMS_) {
    event_ = base::newID();
    eventStart_ = runStart_ - preMS_;
    score_ = 0;
  }
  score_ = std::max(score_, sample.Score);
  lastActive_ = now;
  return MotionEventWrite{event_, eventStart_, now + postMS_, score_};
}

}  // namespace morvane::nvr
