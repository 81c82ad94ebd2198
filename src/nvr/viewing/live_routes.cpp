// GET /api/cameras/{id}/live/{profile}/{file}: the viewer route. The first
// playlist request starts the camera's session and waits for its video;
// every file comes from the session's memory buffer, never from disk.
#include <sys/mman.h>

#include <chrono>

#include "auth/reply.h"
#include "base/fd.h"
#include "http/request.h"
#include "http/response.h"
#include "http/router.h"
#include "http/static_files.h"
#include "nvr/viewing/live_session.h"

namespace morvane::nvr {

using namespace std::chrono_literals;

namespace {

constexpr auto kPlaylistWait = 15s;
constexpr auto kPlaylistPoll = 100ms;
constexpr auto kWriteDeadline = 15s;

// Serves bytes held in memory with the static-file rules (ranges,
// conditional requests), which read from a descriptor: the bytes go into an
// anonymous memory file first.
void serveBytes(http::ResponseWriter& w, http::Request& r, const std::string& name,
                std::chrono::system_clock::time_point modTime, const std::string& data) {
  base::Fd fd(::memfd_create("live", MFD_CLOEXEC));
  size_t done = 0;
  while (fd.valid() && done < data.size()) {
    ssize_t n = ::write(fd.get(), data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) fd.reset();
    else done += static_cast<size_t>(n);
  }
  if (!fd.valid()) return http::textError(w, 500, "500 Internal Server Error");
  http::serveContent(w, r, name, modTime, fd.get(), data.size());
}

}  // namespace

void Service::liveRoutes(http::Router& router) {
  router.handle("GET /api/cameras/{id}/live/{profile}/{file}",
                [this](http::ResponseWriter& w, http::Request& r) { liveHLS(w, r); });
}

void Service::liveHLS(http::ResponseWriter& w, http::Request& r) {
  const std::string cameraID = r.pathValue("id");
  const std::string profile = r.pathValue("profile");
  const std::string file = r.pathValue("file");
  const bool playlist = file == "index.m3u8";

  std::optional<Camera> camera = recordingCamera(cameraID);
  if (!camera || camera->Removed || (profile != "native" && profile != "compatible") || !validLiveFile(file)) {
    return http::notFound(w);
  }
  if (ctx.done() || !blockedReason().empty()) {
    return auth::Error(w, 503, "Live buffering paused; recording has priority");
  }
  auto reading = liveReads.tryTake();
  if (!reading) return auth::Error(w, 503, "Live viewer limit reached; retry shortly");

  std::shared_ptr<LiveSession> session = liveSession(cameraID + "-" + profile);
  if (!session) {
    // Only a player starting out asks for the playlist first; a media file
    // without a session is a stale link.
    if (!playlist) return http::notFound(w);
    const bool warm = profile == "native" && warmCamera(*camera);
    auto started = ensureLive(profile, warm, *camera);
    if (!started) return auth::Error(w, 503, started.error().message());
    session = std::move(*started);
  }
  {
    base::MutexLock lock(liveMu);
    session->used = unixMillis();
  }

  auto found = session->buffer.get(file);
  for (auto until = base::Clock::now() + kPlaylistWait; playlist && !found && base::Clock::now() < until;) {
    if (!r.context().wait(kPlaylistPoll)) return;  // the viewer left
    if (session->ctx.done()) break;
    found = session->buffer.get(file);
  }
  if (!found) {
    w.headers().set("Retry-After", "1");
    return auth::Error(w, 503, "Waiting for camera video");
  }

  r.setContext(r.context().withTimeout(kWriteDeadline));
  if (playlist) {
    w.headers().set("Content-Type", "application/vnd.apple.mpegurl");
    w.headers().set("Cache-Control", "no-store");
    w.writeHeader(200);
    (void)w.write(*found->data);
    return;
  }
  w.headers().set("Content-Type", file.ends_with(".ts") ? "video/mp2t" : "video/mp4");
  w.headers().set("Cache-Control", "private, max-age=20");
  serveBytes(w, r, file, found->updated, *found->data);
}

}  // namespace morvane::nvr
