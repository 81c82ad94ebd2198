// Camera status changes and the camera views built from them.
#include "nvr/core/service.h"

namespace morvane::nvr {

void Service::status(const std::string& cameraID, const std::function<void(nvr::Status&)>& change) {
  nvr::Status before, after;
  {
    base::WriterLock lock(mu);
    auto cam = cameras.find(cameraID);
    if (cam != cameras.end() && cam->second.Removed) return;
    auto it = statuses.find(cameraID);
    if (it != statuses.end()) before = it->second;
    after = before;
    change(after);
    statuses[cameraID] = after;
  }
  // The activity log is a database write, so it happens after mu is released.
  if (after.State != before.State && !ctx.done()) reportTransition(cameraID, after);
}

// Open entries are de-duplicated by key, so a camera that keeps failing adds
// occurrences to one entry until a recovery resolves it.
void Service::reportTransition(const std::string& cameraID, const nvr::Status& now) {
  const std::string key = "camera-" + cameraID;
  const std::string& state = now.State;
  if (state == "error" || state == "reconnecting") {
    (void)activity(key, "warning", "Camera", cameraID, "", now.Message);
  } else if (state == "disabled") {
    resolveActivity(key, "Recording was disabled for this camera.");
  } else if (state == "buffering" || state == "recording") {
    resolveActivity(key, "Camera stream recovered.");
  }
}

std::vector<CameraView> Service::cameraViews(bool includeRemoved) {
  const int64_t now = unixMillis();
  std::vector<CameraView> views;
  base::ReaderLock lock(mu);
  for (const auto& [id, cam] : cameras) {
    if (cam.Removed && !includeRemoved) continue;
    CameraView v;
    static_cast<Camera&>(v) = cam;
    v.URL.clear();
    v.SubURL.clear();
    v.HasSub = !cam.SubURL.empty();
    if (auto st = statuses.find(id); st != statuses.end()) v.Status = st->second;
    // A fallback detector that has gone quiet is shown as such, without
    // changing the stored status.
    if (v.Status.MotionFallbackState == "analyzing" && v.Status.MotionFallbackLastFrame < now - 3000) {
      v.Status.MotionFallbackState = "unavailable";
    }
    v.EffectiveMode = effectiveCameraLocked(now, cam).Mode;
    v.ScheduleName = scheduleNameLocked(cam.ScheduleID);
    views.push_back(std::move(v));
  }
  return views;
}

}  // namespace morvane::nvr
