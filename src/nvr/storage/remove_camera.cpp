// Camera removal: stops the camera and marks it removed, keeping its footage
// (retention deletes it later like any other) and its pre-roll in the buffer
// window. Held under changeMu throughout, so no other configuration change
// interleaves; the worker has ended before the store is touched.
#include "auth/reply.h"
#include "nvr/core/service.h"
#include "nvr/web/front.h"

namespace morvane::nvr {

morvane::Status Service::RemoveCamera(const std::string& cameraID) {
  base::MutexLock change(changeMu);
  std::optional<Camera> stored;
  std::optional<Worker> worker;
  {
    base::ReaderLock lock(mu);
    auto cam = cameras.find(cameraID);
    if (cam == cameras.end()) return fail("camera not found", ErrorKind::NotFound);
    stored = cam->second;
    if (auto w = workers.find(cameraID); w != workers.end()) worker = w->second;
  }
  if (worker) {
    worker->ctx.cancel();
    worker->done.waitDone();
  }

  // The addresses hold credentials; a removed camera has no use for them.
  Camera removed = *stored;
  removed.Removed = true;
  removed.URL.clear();
  removed.SubURL.clear();
  removed.ONVIFDeviceURL.clear();
  removed.ONVIFSourceToken.clear();
  if (!store->SaveCamera(removed)) {
    if (worker) startWorker(*stored);
    return fail("could not remove camera");
  }
  {
    base::WriterLock lock(mu);
    cameras[cameraID] = removed;
    workers.erase(cameraID);
    statuses.erase(cameraID);
  }
  cancelLiveSessions(cameraID);

  // The camera is stopped and stored as removed from here on; repeating the
  // removal finishes the relay's part.
  if (!writeRelayConfig()) return fail("camera stopped; could not update stream configuration, retry removal");
  if (!unregister(cameraID)) return fail("camera stopped; could not disconnect stream relay, retry removal");

  if (!stored->Removed) {
    for (const std::string& key : {"camera-" + cameraID, "motion-" + cameraID, "motion-fallback-" + cameraID}) {
      resolveActivity(key, "Camera removed.");
    }
    (void)activity("", "info", "Camera", cameraID, "", "Camera removed. Existing footage kept under its retention settings.");
  }
  return {};
}

void Service::removeCameraHTTP(http::ResponseWriter& w, http::Request& r) {
  auto st = RemoveCamera(r.pathValue("id"));
  if (st) return reply(w, 200, nlohmann::ordered_json{{"removed", true}});
  if (st.error().is(ErrorKind::NotFound)) return auth::Error(w, 404, "Camera not found");
  auth::Error(w, 500, st.error().message());
}

}  // namespace morvane::nvr
