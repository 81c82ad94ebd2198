// The local motion loop: one detector session after another over the relay's
// grey picture stream, each owning one decoder and at most one helper
// process, with a growing retry delay between failed sessions.
#include <algorithm>
#include <chrono>
#include <vector>

#include "base/process.h"
#include "nvr/core/service.h"
#include "nvr/motion/motion_confirmation.h"
#include "nvr/motion/motion_decoder.h"
#include "nvr/motion/motion_detector.h"

namespace morvane::nvr {

namespace {

using namespace std::chrono_literals;

// The delay between failed sessions doubles from 2 s and stops at 30 s: 2, 4, 8, 16, 30.
constexpr base::Clock::duration kFirstRetry = 2s;
constexpr base::Clock::duration kLastRetry = 30s;

// These are the user-facing texts handed to motionUnavailable when a session ends.
constexpr char kDetectorFailed[] = "Selected motion detector could not start.";
constexpr char kDecoderFailed[] = "Motion decoder could not start.";
constexpr char kInterrupted[] = "Motion analysis was interrupted; retrying automatically.";
constexpr char kEventFailed[] = "Motion event could not be indexed; retrying automatically.";

}  // namespace

// The camera is taken by value, so defaults are applied once to a private copy used by every
// session.
void Service::motionLoop(const base::Context& loop, Camera camera) {
  camera.motionDefaults();
  base::Clock::duration retry = kFirstRetry;
  while (!loop.done()) {
    // A blocked store pauses detection without counting as a failure: no
    // process runs, and footage stays "outage" while the moment is uncertain.
    if (!blockedReason().empty()) {
      const int64_t now = unixMillis();
      motionStatus(camera, [now](nvr::Status& s) {
        s.MotionState = "paused";
        // Moving the uncertain moment to now on each paused pass keeps footage from this moment
        // counted as uncertain.
        s.MotionUncertainUntil = now;
      });
      loop.wait(1s);
      continue;
    }
    // retry is passed by reference. A session that saw a trusted picture resets it to kFirstRetry,
    // so the next wait is 2 s again.
    MotionSessionEnd end = motionSession(loop, camera, retry);
    // A cancelled loop returns without reporting an outage.
    if (loop.done()) return;
    motionUnavailable(end.state, end.message, camera);
    // wait returns false when the loop is cancelled during the delay.
    if (!loop.wait(retry)) return;
    // The doubling comes after the wait, so the first wait after a reset still uses 2 s.
    retry = std::min(retry * 2, kLastRetry);
  }
}

Service::MotionSessionEnd Service::motionSession(const base::Context& loop, const Camera& camera,
                                                 base::Clock::duration& retry) {
  // Cancelling the session interrupts both processes, which unblocks any
  // read of their output.
  base::Context session = loop.withCancel();
  // Both the detector and the decoder run under the session context, so one cancel stops both.
  auto detector = newMotionDetector(session, opt.MotionBinary, camera);
  if (!detector) {
    session.cancel();
    return {"unavailable", kDetectorFailed};
  }
  auto decoder =
      base::command(session, "ffmpeg", motionDecoderArguments(opt.RelayRTSP, camera)).stdoutPipe().start();
  // The detector has already started, so it is closed before returning.
  if (!decoder) {
    session.cancel();
    (*detector)->Close();
    return {"unavailable", kDecoderFailed};
  }
  (void)decoder->renice(10);

  const int64_t started = unixMillis();
  motionStatus(camera, [&](nvr::Status& s) {
    s.MotionPID = decoder->pid();
    s.MotionDetectorPID = (*detector)->PID();
    s.MotionState = "warming up";
    s.MotionUncertainUntil = started;
  });

  // The key keeps the fallback's recovery entry apart from the camera's own motion entry.
  const std::string recoveryKey = (camera.localFallback ? "motion-fallback-" : "motion-") + camera.ID;
  // One buffer of kPictureBytes is reused for every picture.
  std::vector<uint8_t> picture(kPictureBytes);
  MotionConfirmation confirmation(camera);
  int64_t pictures = 0;
  // Recovery is reported on the first Ready sample only, not on every picture.
  bool trusted = false;  // a Ready sample was seen in this session
  const char* message = kInterrupted;
  for (;;) {
    if (!readPicture(decoder->stdoutFd(), picture)) break;
    auto sample = (*detector)->Step(picture);
    if (!sample) break;
    const int64_t now = unixMillis();
    pictures++;
    const double age = (now - started) / 1000.0;
    motionStatus(camera, [&](nvr::Status& s) {
      s.MotionScore = sample->Score;
      s.MotionProcessMS = sample->ProcessMS;
      s.MotionBox = sample->Box;
      // FPS is pictures over seconds since the session began. For example, 20 pictures in 10 s
      // give 2.
      s.MotionFPS = age > 0 ? pictures / age : 0;
      s.MotionLastFrame = now;
      if (sample->Ready) {
        s.MotionState = "analyzing";
      } else {
        s.MotionState = "warming up";
        s.MotionUncertainUntil = now;
      }
    });
    if (sample->Ready) {
      // Any trusted picture marks the session as working, so later failures start again from the
      // shortest delay.
      retry = kFirstRetry;
      if (!trusted) {
        trusted = true;
        resolveActivity(recoveryKey, "Motion detection recovered.");
        if (camera.localFallback) refreshFallbackActivity(true, camera);
      }
    }

    if (auto event = confirmation.observe(*sample, now)) {
      // The event write is made under storageMu.
      base::MutexLock hold(storageMu);
      if (!store->MotionEvent(event->ID, camera.ID, event->Start, event->End, "", event->Score)) {
        message = kEventFailed;
        // A failed write ends the session, and the confirmation state dies with it, so the next
        // session opens a new event.
        break;
      }
    }
    // When the store becomes blocked, the session ends. The next pass of motionLoop then pauses
    // instead of retrying.
    if (!blockedReason().empty()) break;
  }

  // Cancelling first makes the decoder exit, so the wait below cannot block on a running ffmpeg.
  session.cancel();
  (void)decoder->wait();
  (*detector)->Close();
  // The process ids and CPU figures are cleared, since no process of this session is left.
  motionStatus(camera, [](nvr::Status& s) {
    s.MotionPID = 0;
    s.MotionDetectorPID = 0;
    s.MotionCPU = 0;
    s.MotionDecodeCPU = 0;
    s.MotionDetectorCPU = 0;
  });
  return {"reconnecting", message};
}

}  // namespace morvane::nvr
