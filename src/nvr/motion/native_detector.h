// NativeDetector: the client of the morvane-motion helper program, which runs
// the background-subtraction engines "mog2" and "knn" in its own process, one
// per camera. Each step writes one picture to the helper and reads one reply
// line, both within 2 s, so a stalled helper ends the session instead of
// holding it. Not thread-safe; the motion loop serialises. Made by
// newMotionDetector.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/process.h"
#include "nvr/motion/deadline_pipe.h"
#include "nvr/motion/motion_detector.h"

namespace morvane::nvr {

// The helper's four arguments for camera: engine, sensitivity, minimum area
// in shortest plain decimals, and the 48-character zone text ("1" for each
// watched cell, "0" for the others and for entries missing from Zones).
std::vector<std::string> motionHelperArguments(const Camera& camera);

class NativeDetector : public MotionDetector {
 public:
  // Starts the helper at helper for camera (motion defaults applied) under a
  // context derived from ctx, waits up to 2 s for its handshake line and then
  // lowers it to niceness 10. Fails with "OpenCV motion helper is unavailable" (no
  // path), "OpenCV motion helper could not start" or "OpenCV motion helper
  // handshake failed"; a helper that was started is stopped first.
  static Result<std::unique_ptr<NativeDetector>> start(const base::Context& ctx, const std::string& helper,
                                                       const Camera& camera);
  ~NativeDetector() override { Close(); }

  // Interrupts the helper's process group, closes its input and reaps it.
  void Close() override;
  int PID() const override { return pid_; }
  // Fails with "invalid motion frame", "motion engine input failed", "motion
  // engine did not respond" (no line within 2 s, the output ended, or a line
  // over 256 bytes) or "invalid motion engine response".
  Result<MotionSample> Step(Picture picture) override;

 private:
  NativeDetector(base::Context session, base::Process cmd);

  const base::Context cancel_;        // the helper runs under it; cancelling interrupts its group
  std::optional<base::Process> cmd_;  // empty once closed; owns both pipes
  const int pid_;
  DeadlineLineReader scanner_;  // over the helper's standard output
};

}  // namespace morvane::nvr
