// The recorder's side of the stream relay: the supervisor task that keeps the
// relay process running, and the calls that ask whether it is ready and add
// or remove streams without restarting it. The supervisor is the only owner
// of the relay process; the API calls run on their caller's thread.
#include <signal.h>

#include <chrono>

#include "base/log.h"
#include "base/process.h"
#include "http/client.h"
#include "nvr/core/service.h"
#include "nvr/pipeline/relay_config.h"
#include "nvr/web/front.h"

namespace morvane::nvr {

using namespace std::chrono_literals;

void Service::relayLoop() {
  const std::string config = opt.Data + "/go2rtc.json";
  while (!ctx.done()) {
    std::string exit;
    auto proc = base::command(ctx, opt.RelayBinary, {"-config", config}).start();
    if (!proc) {
      exit = proc.error().message();
    } else {
      auto st = proc->wait();
      exit = st ? st->text() : st.error().message();
      // Whatever the relay left in its process group goes with it.
      ::kill(-proc->pid(), SIGTERM);
    }
    if (ctx.done()) return;
    base::logf("relay exited ({}); restarting", exit);
    (void)activity("relay", "error", "Recorder", "", "", "Stream relay stopped; restarting automatically.");
    if (!ctx.wait(2s)) return;
  }
}

bool Service::relayReady() {
  auto res = http->get(ctx.withTimeout(1s), "http://" + opt.RelayHTTP + "/api");
  return res && res->status == 200;
}

morvane::Status Service::registerStream(const std::string& name, const std::string& source) {
  http::ClientRequest req;
  req.method = "PUT";
  req.url = "http://" + opt.RelayHTTP + "/api/streams?name=" + queryEscape(name) + "&src=" + queryEscape(source);
  auto res = http->send(ctx, req);
  if (!res) return fail("relay unavailable");
  if (res->status != 200) return fail("relay rejected stream");
  return {};
}

morvane::Status Service::registerCamera(const Camera& camera) {
  if (auto st = registerStream(camera.ID, camera.URL); !st) return st;
  if (auto st = registerStream(camera.ID + "_compat", compatSource(camera.ID)); !st) return st;
  if (!camera.SubURL.empty()) return registerStream(camera.ID + "_sub", camera.SubURL);
  return {};
}

morvane::Status Service::unregisterStream(const std::string& name) {
  auto res = http->del(ctx.withTimeout(3s), "http://" + opt.RelayHTTP + "/api/streams?src=" + queryEscape(name));
  if (!res) return fail(res.error());
  if (res->status != 200 && res->status != 204 && res->status != 404) {
    return fail("relay rejected stream removal");
  }
  return {};
}

morvane::Status Service::unregister(const std::string& cameraID) {
  bool ok = true;
  for (const std::string& name : {cameraID, cameraID + "_sub", cameraID + "_compat"}) {
    ok = unregisterStream(name).has_value() && ok;
  }
  if (!ok) return fail("could not disconnect stream relay");
  return {};
}

}  // namespace morvane::nvr
