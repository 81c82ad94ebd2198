// MotionDetector: the engine behind a camera's local motion loop, which hands
// it one picture at a time and gets back a MotionSample; newMotionDetector
// picks the engine a camera asks for. A detector is not thread-safe; the
// motion loop that owns it serialises every call.
#pragma once

#include <array>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "nvr/core/camera.h"
#include "nvr/motion/picture.h"

namespace morvane::nvr {

// The result of one detector step.
struct MotionSample {
  double Score = 0;        // percent of the watched picture that changed, 0 to 100
  bool Active = false;     // motion above the camera's threshold; meaningful only when Ready
  bool Ready = false;      // the engine has learned enough to be trusted
  double ProcessMS = 0;    // time spent on the picture, ms with microsecond resolution
  std::array<int, 4> Box{};  // left, top, width, height of the largest moving region; zero when none
};

class MotionDetector {
 public:
  MotionDetector() = default;
  virtual ~MotionDetector() = default;
  MotionDetector(const MotionDetector&) = delete;
  MotionDetector& operator=(const MotionDetector&) = delete;

  // Releases the engine. Safe after any failure and more than once.
  virtual void Close() = 0;
  // The engine's own process, 0 when it runs in the recorder.
  virtual int PID() const = 0;
  // Analyses the next picture. On failure the caller treats the sample as
  // all zero and ends the session.
  virtual Result<MotionSample> Step(Picture picture) = 0;
};

// The detector for the camera's MotionEngine (its motion defaults applied):
// "difference" runs in process; "mog2" and "knn" start the helper program at
// helper under a context derived from ctx. Any other engine fails with
// "unknown motion detector".
Result<std::unique_ptr<MotionDetector>> newMotionDetector(const base::Context& ctx, const std::string& helper,
                                                          const Camera& camera);

}  // namespace morvane::nvr
