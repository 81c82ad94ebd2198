// Motion status writers and the detector outage report.
#include "nvr/motion/motion_status.h"

#include <utility>

#include "nvr/core/service.h"

namespace morvane::nvr {

namespace {

// The members every fresh or switched-off run starts without.
void clearMotionRun(nvr::Status& s) {
  s.MotionFallbackState.clear();
  s.MotionFallbackLastFrame = 0;
  s.CameraMotion.clear();
  s.MotionConnection.clear();
  s.MotionEventProblem.clear();
  s.MotionPID = 0;
  s.MotionDetectorPID = 0;
  s.MotionScore = 0;
  s.MotionFPS = 0;
  s.MotionCPU = 0;
  s.MotionDecodeCPU = 0;
  s.MotionDetectorCPU = 0;
  s.MotionProcessMS = 0;
  s.MotionBox = {};
}

}  // namespace

void markMotionStarting(nvr::Status& s, const Camera& camera, int64_t now) {
  clearMotionRun(s);
  s.MotionState = "starting";
  s.MotionSource = camera.MotionEngine;
  s.MotionActiveEngine = camera.MotionEngine;
  s.MotionEventReceived = 0;
  s.MotionEventCameraTime.clear();
  s.MotionEventLastPull = 0;
  s.MotionEventExpires = 0;
  s.MotionLastFrame = 0;
  // The start of each detection cycle is recorded as uncertain from this moment on.
  s.MotionUncertainUntil = now;
  // clearMotionRun has just emptied these two fields, so only a camera-event session begins with a
  // connection state and an unknown camera motion.
  if (camera.MotionEngine == "onvif") {
    s.MotionConnection = "connecting";
    s.CameraMotion = "unknown";
  }
}

void markMotionDisabled(nvr::Status& s, const Camera& camera) {
  clearMotionRun(s);
  s.MotionState = "disabled";
  s.MotionSource = camera.MotionEngine;
  s.MotionActiveEngine = camera.MotionEngine;
}

void applyMotionStatus(nvr::Status& s, bool localFallback, const std::function<void(nvr::Status&)>& change) {
  if (!localFallback) {
    change(s);
    return;
  }
  // The real MotionState and MotionLastFrame are held aside while their fields take the fallback's
  // values, so change writes fallback state through the ordinary member names.
  std::string state = std::exchange(s.MotionState, s.MotionFallbackState);
  int64_t lastFrame = std::exchange(s.MotionLastFrame, s.MotionFallbackLastFrame);
  change(s);
  // Whatever change left in the two fields becomes the fallback's state, and the held camera-event
  // values are put back.
  s.MotionFallbackState = std::exchange(s.MotionState, std::move(state));
  s.MotionFallbackLastFrame = std::exchange(s.MotionLastFrame, lastFrame);
}

void Service::motionStatus(const Camera& camera, const std::function<void(nvr::Status&)>& change) {
  // Runs change through applyMotionStatus, so a fallback camera's writes land in the fallback
  // fields.
  status(camera.ID, [&](nvr::Status& s) { applyMotionStatus(s, camera.localFallback, change); });
}

void Service::motionUnavailable(const std::string& state, const std::string& message, const Camera& camera) {
  const int64_t now = unixMillis();
  motionStatus(camera, [&](nvr::Status& s) {
    s.MotionState = state;
    s.MotionUncertainUntil = now;
    s.MotionScore = 0;
    s.MotionFPS = 0;
    s.MotionBox = {};
  });
  std::string text = message;
  // A failed buffer promotion only lengthens the warning text; the status write above has already
  // happened either way.
  if (!promoteMotionBuffers(camera)) text += " Could not preserve recent buffers in the index.";
  // Once the service is shutting down, no activity is raised.
  if (ctx.done()) return;
  // The two prefixes keep a fallback outage and a camera-event outage as separate activities.
  const std::string key = (camera.localFallback ? "motion-fallback-" : "motion-") + camera.ID;
  (void)activity(key, "warning", "Motion", camera.ID, "",
                 text + " Motion-only footage is retained until detection recovers.");
  if (camera.localFallback) refreshFallbackActivity(false, camera);
}

}  // namespace morvane::nvr
