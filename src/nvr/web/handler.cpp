// Service::Handler: the recorder's whole HTTP front. The outer guard sets the
// security headers and refuses host names the recorder does not serve (a
// defence against DNS rebinding); behind it the router maps the route table
// to the subsystems' handlers. Each subsystem's routes are registered here
// when it is built.
#include "auth/reply.h"
#include "http/router.h"
#include "http/static_files.h"
#include "nvr/core/service.h"
#include "nvr/web/front.h"

namespace morvane::nvr {

void Service::healthz(http::ResponseWriter& w, http::Request&) {
  if (relayReady()) {
    reply(w, 200, nlohmann::ordered_json{{"ok", true}});
  } else {
    auth::Error(w, 503, "Starting");
  }
}

http::Handler Service::Handler() {
  using W = http::ResponseWriter;
  using R = http::Request;
  auto router = std::make_shared<http::Router>();
  router->handle("GET /healthz", [this](W& w, R& r) { healthz(w, r); });

  router->handle("GET /api/logs", [this](W& w, R& r) { listActivity(w, r, reply<nlohmann::ordered_json>); });
  router->handle("PUT /api/logs/{id}/read", [this](W& w, R& r) { activityRead(w, r); });
  router->handle("PUT /api/logs/{id}/archive", [this](W& w, R& r) { activityArchive(w, r); });
  router->handle("POST /api/logs/read", [this](W& w, R& r) { activityRead(w, r); });

  cameraRoutes(*router);
  scheduleRoutes(*router);
  liveRoutes(*router);
  playbackRoutes(*router);
  storageRoutes(*router);

  router->handle("/relay/", [this](W& w, R& r) { relayProxy(w, r); });
  // Every path the table does not name, "/api/" ones included, is a static
  // file or a 404: there is no fallback to index.html.
  auto files = std::make_shared<http::FileServer>(opt.Web);
  router->handle("/", [files](W& w, R& r) {
    w.headers().set("Cache-Control", "no-store");
    (*files)(w, r);
  });

  auto gated = gate->WrapWithDiagnostics(diagnosticHandler(), [router](W& w, R& r) { router->serve(w, r); });
  return [this, gated](W& w, R& r) {
    securityHeaders(w);
    if (!allowedHost(requestHost(r.header("Host")))) {
      auth::Error(w, 403, "Host not allowed; configure MORVANE_ALLOWED_HOSTS for NAS access");
      return;
    }
    gated(w, r);
  };
}

}  // namespace morvane::nvr
