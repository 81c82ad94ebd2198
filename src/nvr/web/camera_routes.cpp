// The camera routes of the API: the camera list, creation, change and
// re-probing, and each camera's preview picture; and the registration of
// every camera, recording and settings route.
#include "auth/reply.h"
#include "http/router.h"
#include "http/static_files.h"
#include "nvr/core/service.h"
#include "nvr/web/front.h"

namespace morvane::nvr {

namespace {

using nlohmann::ordered_json;

// A camera body decoded over the camera it starts from; every key the stored
// configuration has may be sent, no other.
struct CameraBody {
  Camera camera;
};

void decodeFields(auth::JSONFields& f, CameraBody& b) {
  Camera& c = b.camera;
  f.field("removed", c.Removed);
  f.field("id", c.ID);
  f.field("name", c.Name);
  f.field("url", c.URL);
  f.field("subUrl", c.SubURL);
  f.field("mode", c.Mode);
  f.field("scheduleId", c.ScheduleID);
  f.field("audio", c.Audio);
  f.field("motion", c.Motion);
  f.field("motionEngine", c.MotionEngine);
  f.field("motionFallback", c.MotionFallback);
  f.field("onvifDeviceUrl", c.ONVIFDeviceURL);
  f.field("onvifSourceToken", c.ONVIFSourceToken);
  f.field("motionMinArea", c.MotionMinArea);
  f.field("motionConfirm", c.MotionConfirm);
  f.field("sensitivity", c.Sensitivity);
  f.field("zones", c.Zones);
  f.field("pre", c.Pre);
  f.field("post", c.Post);
  f.field("videoCodec", c.VideoCodec);
  f.field("audioCodec", c.AudioCodec);
  f.field("width", c.Width);
  f.field("height", c.Height);
}

// The camera as a reply: its stream addresses hold credentials and never
// leave the recorder.
ordered_json withoutAddresses(Camera c) {
  c.URL.clear();
  c.SubURL.clear();
  return ordered_json(c);
}

}  // namespace

void Service::cameraRoutes(http::Router& router) {
  using W = http::ResponseWriter;
  using R = http::Request;
  router.handle("GET /api/status", [this](W& w, R& r) { statusSummary(w, r); });
  router.handle("GET /api/motion/engines", [this](W& w, R& r) { motionEngines(w, r); });
  router.handle("GET /api/cameras", [this](W& w, R& r) { listCameras(w, r); });
  router.handle("GET /api/cameras/{id}/preview.jpg", [this](W& w, R& r) { cameraPreview(w, r); });
  router.handle("POST /api/cameras", [this](W& w, R& r) { createCamera(w, r); });
  router.handle("PUT /api/cameras/{id}", [this](W& w, R& r) { changeCamera(w, r); });
  router.handle("POST /api/cameras/{id}/probe", [this](W& w, R& r) { reprobeCamera(w, r); });
  router.handle("GET /api/cameras/{id}/recordings", [this](W& w, R& r) { listRecordings(w, r); });
  router.handle("GET /api/cameras/{id}/timeline", [this](W& w, R& r) { listTimeline(w, r); });
  router.handle("GET /api/cameras/{id}/recording-periods", [this](W& w, R& r) { listRecordingPeriods(w, r); });
  router.handle("GET /api/cameras/{id}/events", [this](W& w, R& r) { listEvents(w, r); });
  router.handle("GET /api/recordings/{id}", [this](W& w, R& r) { getRecording(w, r); });
  router.handle("PUT /api/recordings/{id}/protection", [this](W& w, R& r) { protectRecording(w, r); });
  router.handle("GET /api/recordings/{id}/original", [this](W& w, R& r) { downloadOriginal(w, r); });
  router.handle("GET /api/recordings/{id}/thumbnail", [this](W& w, R& r) { recordingThumbnail(w, r); });
  router.handle("PUT /api/retention", [this](W& w, R& r) { saveRetention(w, r); });
}

void Service::listCameras(http::ResponseWriter& w, http::Request& r) {
  reply(w, 200, ordered_json(cameraViews(r.query("includeRemoved") == "true")));
}

void Service::createCamera(http::ResponseWriter& w, http::Request& r) {
  CameraBody body;  // the creation defaults
  if (!readJSON(w, r, body)) return;
  Camera& camera = body.camera;
  camera.ID = id();
  camera.Removed = false;
  if (auto st = camera.validate(); !st) return auth::Error(w, 400, st.error().message());
  auto probed = Probe(r.context(), camera);
  if (!probed) return auth::Error(w, 422, probed.error().message());
  if (auto st = Save(*probed); !st) {
    // The save may have registered the streams before it failed.
    (void)unregister(probed->ID);
    return auth::Error(w, 400, st.error().message());
  }
  reply(w, 201, withoutAddresses(*probed));
}

void Service::changeCamera(http::ResponseWriter& w, http::Request& r) {
  base::MutexLock change(changeMu);
  const std::string cameraID = r.pathValue("id");
  std::optional<Camera> stored = recordingCamera(cameraID);
  if (!stored || stored->Removed) return auth::Error(w, 404, "Camera not found");
  CameraBody body{*stored};
  if (!readJSON(w, r, body)) return;
  Camera& camera = body.camera;
  camera.ID = cameraID;
  camera.Removed = false;
  // The interface never sees stream addresses, so an empty one means "keep".
  if (camera.URL.empty()) camera.URL = stored->URL;
  if (auto st = camera.validate(); !st) return auth::Error(w, 400, st.error().message());
  if (camera.URL != stored->URL) {
    auto probed = Probe(r.context(), camera);
    if (!probed) return auth::Error(w, 422, probed.error().message());
    camera = std::move(*probed);
  }
  if (auto st = saveLocked(camera); !st) return auth::Error(w, 400, st.error().message());
  reply(w, 200, withoutAddresses(camera));
}

void Service::reprobeCamera(http::ResponseWriter& w, http::Request& r) {
  base::MutexLock change(changeMu);
  std::optional<Camera> stored = recordingCamera(r.pathValue("id"));
  if (!stored || stored->Removed) return auth::Error(w, 404, "Camera not found");
  auto probed = Probe(r.context(), *stored);
  if (!probed) return auth::Error(w, 422, probed.error().message());
  if (!saveLocked(*probed)) return auth::Error(w, 500, "Could not save probe result");
  reply(w, 200, withoutAddresses(*probed));
}

void Service::cameraPreview(http::ResponseWriter& w, http::Request& r) {
  std::string path;
  {
    Store::Conn c(*store);
    auto st = c->prepare(
        "SELECT a.path FROM artifacts a JOIN segments s ON s.id=a.segment_id "
        "WHERE s.camera_id=? AND s.retained=1 AND a.path=?||'/'||s.id||'.jpg' "
        "ORDER BY s.start DESC LIMIT 1");
    if (st) {
      st->bindAll(r.pathValue("id"), opt.Data + "/thumbnails");
      auto row = st->step();
      if (row && *row) path = st->text(0);
    }
  }
  if (path.empty()) return http::notFound(w);
  w.headers().set("Cache-Control", "no-cache");
  http::serveFile(w, r, path);
}

}  // namespace morvane::nvr
