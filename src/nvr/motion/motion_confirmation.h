// MotionConfirmation: turns one detector session's samples into motion event
// writes. Motion counts once MotionConfirm consecutive trustworthy active
// pictures were seen; an event keeps its id while active pictures come at
// most Post seconds apart. Not thread-safe; the motion loop owns one per
// session, so a new session always opens a new event.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "nvr/core/camera.h"
#include "nvr/motion/motion_detector.h"

namespace morvane::nvr {

// One write of Store::MotionEvent: the end lies Post seconds after the
// motion, so footage recorded meanwhile is linked when it is indexed.
struct MotionEventWrite {
  std::string ID;
  int64_t Start = 0;
  int64_t End = 0;
  double Score = 0;
};

class MotionConfirmation {
 public:
  // camera has its motion defaults applied (MotionConfirm at least 1).
  explicit MotionConfirmation(const Camera& camera);

  // The event write the sample taken at now (Unix ms) calls for, if any. The
  // caller ends the session when the write fails, so the state kept here
  // never outlives a lost write.
  std::optional<MotionEventWrite> observe(const MotionSample& sample, int64_t now);

 private:
  const int confirm_;
  const int64_t preMS_;
  const int64_t postMS_;
  int run_ = 0;            // consecutive ready and active pictures
  int64_t runStart_ = 0;   // time of the first picture of the run
  std::string event_;      // the open event; empty before the first
  int64_t eventStart_ = 0;
  double score_ = 0;       // highest score written for the open event
  int64_t lastActive_ = 0; // time of the last write
};

}  // namespace morvane::nvr
