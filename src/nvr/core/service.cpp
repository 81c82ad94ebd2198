/*
 * Builds and stops the Service, and serves short reads of its shared maps. New fills in the
 * options and creates the data directory tree with owner-only permissions. It then opens the
 * store, the authentication gate, the schedules, the motion helper and the cameras, in that order.
 * Once the store is open, any failure closes it before the error is returned. Close cancels each
 * worker and waits for all of them and for the task group before it closes the store.
 */
#include "nvr/core/service.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <filesystem>

#include "base/files.h"
#include "base/ids.h"
#include "http/client.h"
#include "http/reverse_proxy.h"
#include "nvr/web/front.h"
#include "startup/tracker.h"

namespace morvane::nvr {

int64_t unixMillis() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

Service::Service(base::Context ctx, Options opt, std::unique_ptr<Store> store)
    : store(std::move(store)),
      opt(std::move(opt)),
      ctx(std::move(ctx)),
      http(std::make_unique<http::Client>(http::ClientOptions{.timeout = std::chrono::seconds(15)})),
      relayUpstream(newRelayProxy(this->opt.RelayHTTP)) {}

Service::~Service() = default;

std::string Service::id() { return base::newID(); }

Result<std::unique_ptr<Service>> Service::New(const base::Context& ctx, Options opt) {
  // Each host is normalised in place. An entry that normalises to empty is kept without a check;
  // any other invalid entry fails the whole start.
  for (std::string& host : opt.AllowedHosts) {
    host = normalizeHost(host);
    if (!host.empty() && !validHost(host)) {
      return fail("allowed hosts must be exact hostnames or IP addresses, without ports, URLs or wildcards",
                  ErrorKind::Invalid);
    }
  }
  if (opt.RelayHTTP.empty()) opt.RelayHTTP = "127.0.0.1:1984";
  if (opt.RelayRTSP.empty()) opt.RelayRTSP = "127.0.0.1:8554";
  if (opt.RelayWebRTC.empty()) opt.RelayWebRTC = "127.0.0.1:8555";

  startup::Tracker* tracker = opt.Startup.get();
  startup::Begin(tracker, "directories");
  std::error_code ec;
  auto data = std::filesystem::absolute(opt.Data, ec);
  if (ec) return fail("data directory: " + ec.message());
  opt.Data = data.lexically_normal().string();
  // lexically_normal keeps a trailing separator, so "/srv/nvr/" would stay as it is; the slash is
  // removed here, and the size check leaves "/" intact.
  if (opt.Data.size() > 1 && opt.Data.ends_with('/')) opt.Data.pop_back();
  // The empty entry stands for the data directory itself. Every directory, new or existing, is set
  // to mode 0700, and a failed chmod stops the start.
  for (const char* sub : {"", "recordings", "buffer", "cache", "thumbnails", "live"}) {
    std::string dir = *sub != '\0' ? opt.Data + "/" + sub : opt.Data;
    if (auto st = base::makeDirs(dir); !st) return fail(st.error());
    if (::chmod(dir.c_str(), 0700) != 0) return failErrno("chmod " + dir, errno);
  }

  auto store = openStore(opt.Data, tracker);
  if (!store) return fail(store.error());
  std::unique_ptr<Service> s(new Service(ctx, std::move(opt), std::move(*store)));
  // From here a failure closes the database before it is reported.
  auto failClosed = [&s](Error e) -> Result<std::unique_ptr<Service>> {
    (void)s->store->Close();
    // The result of Close is dropped so that the original error is the one reported.
    return fail(std::move(e));
  };

  // With login required the administrator file decides; a missing file means
  // setup is still to be done, an invalid one stops the start.
  startup::Begin(tracker, "authentication");
  auto gate = auth::Gate::Open(s->opt.RequireLogin ? s->opt.Data + "/administrator.json" : "");
  if (!gate) return failClosed(gate.error());
  s->gate = std::move(*gate);

  startup::Begin(tracker, "schedules");
  if (auto st = s->loadSchedules(); !st) return failClosed(st.error());

  startup::Begin(tracker, "motion-helper");
  s->discoverMotion();

  startup::Begin(tracker, "cameras");
  auto cameras = s->store->Cameras();
  if (!cameras) return failClosed(cameras.error());
  {
    base::WriterLock lock(s->mu);
    // The cameras are moved out of the vector, but its size is unchanged, so the empty() check
    // below stays accurate.
    for (Camera& c : *cameras) s->cameras[c.ID] = std::move(c);
  }
  if (s->opt.Synthetic && cameras->empty()) {
    if (auto st = s->seedSyntheticCamera(); !st) return failClosed(st.error());
  }
  return s;
}

// Workers are copied out under mu and waited for only after it is released, because mu is never
// held across a wait. Each worker's done is cancelled by its own task when it returns. wg then
// covers the relay supervisor and the background tasks.
void Service::Close() {
  stopLiveSessions();
  std::vector<Worker> stopping;
  {
    base::WriterLock lock(mu);
    for (auto& [id, w] : workers) {
      w.ctx.cancel();
      stopping.push_back(w);
    }
  }
  for (const Worker& w : stopping) w.done.waitDone();
  wg.wait();
  (void)store->Close();
}

std::optional<Camera> Service::recordingCamera(const std::string& cameraID) {
  base::ReaderLock lock(mu);
  auto it = cameras.find(cameraID);
  if (it == cameras.end()) return std::nullopt;
  // The camera is returned by copy, taken under the reader lock, so the caller holds no reference
  // into the map.
  return it->second;
}

void Service::active(const std::string& key, const std::string& path) {
  base::WriterLock lock(mu);
  if (path.empty()) {
    activeFiles.erase(key);
  } else {
    activeFiles[key] = path;
  }
}

std::string Service::blockedReason() {
  base::ReaderLock lock(mu);
  return blocked;
}

}  // namespace morvane::nvr
