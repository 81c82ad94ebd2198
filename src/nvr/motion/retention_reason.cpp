// Retention reasons of recorded segments, the rescue of buffer footage when
// detection fails and the wording of the camera-event problem entry while a
// local fallback runs.
#include "nvr/motion/retention_reason.h"

#include <algorithm>

#include "nvr/core/service.h"

namespace morvane::nvr {

namespace {

constexpr int64_t kFreshPictureMS = 3000;   // a local detector's last picture
constexpr int64_t kFreshPullMS = 10000;     // the camera's last event pull
constexpr int64_t kRescueBeforeMS = 4000;   // footage before the last good picture
constexpr int64_t kRescueLimitMS = 120000;  // never further back than this

// A local detector is trusted while it analyses fresh pictures and has had no
// uncertain moment at or after the segment's start.
std::string localReason(const std::string& state, int64_t lastFrame, const nvr::Status& s, int64_t start,
                        int64_t now) {
  bool healthy = state == "analyzing" && lastFrame >= now - kFreshPictureMS && s.MotionUncertainUntil < start;
  return healthy ? "buffer" : "outage";
}

}  // namespace

std::string retentionReason(const std::string& mode, const nvr::Status& s, int64_t start, int64_t now) {
  if (mode == "continuous") return "continuous";
  if (mode != "motion") return "buffer";
  if (s.MotionSource != "onvif") return localReason(s.MotionState, s.MotionLastFrame, s, start, now);
  if (!s.MotionActiveEngine.empty() && s.MotionActiveEngine != "onvif") {
    return localReason(s.MotionFallbackState, s.MotionFallbackLastFrame, s, start, now);
  }
  bool trusted = s.MotionState == "analyzing" && s.CameraMotion != "unknown" && s.MotionConnection == "connected" &&
                 s.MotionEventLastPull >= now - kFreshPullMS;
  if (!trusted || s.MotionEventExpires <= now) return "outage";
  if (s.CameraMotion == "active") return "motion";
  return s.MotionUncertainUntil < start ? "buffer" : "outage";
}

std::string Service::recordingRetentionReason(int64_t start, const Camera& camera) {
  if (camera.Mode != "motion") return retentionReason(camera.Mode, {}, start, 0);
  nvr::Status s;
  {
    base::ReaderLock lock(mu);
    if (auto it = statuses.find(camera.ID); it != statuses.end()) s = it->second;
  }
  return retentionReason(camera.Mode, s, start, unixMillis());
}

morvane::Status Service::promoteMotionBuffers(const Camera& camera) {
  if (camera.Mode != "motion") return {};
  int64_t lastFrame = 0;
  {
    base::ReaderLock lock(mu);
    if (auto it = statuses.find(camera.ID); it != statuses.end()) {
      lastFrame = camera.localFallback ? it->second.MotionFallbackLastFrame : it->second.MotionLastFrame;
    }
  }
  const int64_t since = std::max(lastFrame - kRescueBeforeMS, unixMillis() - kRescueLimitMS);

  // Under storageMu, so maintenance cannot delete the footage between the
  // decision and the update.
  base::MutexLock hold(storageMu);
  Store::Conn c(*store);
  auto tx = sqlite::Tx::begin(*c);
  if (!tx) return fail(tx.error());
  if (auto st = c->exec(
          "UPDATE segment_retention SET reason='outage' WHERE reason='buffer' AND segment_id IN "
          "(SELECT id FROM segments WHERE camera_id=? AND retained=0 AND end>?)",
          camera.ID, since);
      !st) {
    return st;
  }
  if (auto st = c->exec("UPDATE segments SET retained=1 WHERE camera_id=? AND retained=0 AND end>?", camera.ID,
                        since);
      !st) {
    return st;
  }
  return tx->commit();
}

void Service::refreshFallbackActivity(bool monitoring, const Camera& camera) {
  if (ctx.done()) return;
  std::string problem;
  {
    base::ReaderLock lock(mu);
    if (auto it = statuses.find(camera.ID); it != statuses.end()) problem = it->second.MotionEventProblem;
  }
  if (problem.empty()) return;
  (void)activity("motion-" + camera.ID, "warning", "Motion", camera.ID, "",
                 problem + (monitoring ? " Local fallback is monitoring motion."
                                       : " Motion-only footage is retained until detection recovers."));
}

}  // namespace morvane::nvr
