// Playback: the HLS playlist of a window and the four routes that serve one
// segment from its prepared copy (segment_cache.cpp).
#include <sys/stat.h>

#include <chrono>

#include "auth/reply.h"
#include "http/router.h"
#include "http/static_files.h"
#include "nvr/core/service.h"
#include "nvr/viewing/mp4_init_size.h"
#include "nvr/viewing/playback_selection.h"
#include "nvr/viewing/recording_playlist.h"
#include "nvr/viewing/segment_cache.h"
#include "nvr/web/front.h"

namespace morvane::nvr {

namespace {

// A playlist of an event stays open this long after the event's end, so
// footage of motion that resumes at once still joins it.
constexpr int64_t kEventSettleMs = 5000;

// Joins the stat seconds and nanoseconds into a system_clock time point, which is passed to the
// serving helpers as the copy's modification time.
std::chrono::system_clock::time_point modificationTime(const struct stat& st) {
  using namespace std::chrono;
  return system_clock::time_point(duration_cast<system_clock::duration>(seconds(st.st_mtim.tv_sec) +
                                                                         nanoseconds(st.st_mtim.tv_nsec)));
}

// Serves what route asks of the open copy fd: the whole file, or one side of
// a fragmented MP4's split between initialization and media fragments.
void serveCopy(http::ResponseWriter& w, http::Request& r, Service::PlaybackRoute route, int fd) {
  using Route = Service::PlaybackRoute;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return auth::Error(w, 500, "Could not open recording");
  const auto size = static_cast<uint64_t>(st.st_size);
  // Set before the branches, so it applies to the whole-file routes and the split routes alike;
  // only stream.ts is MPEG-TS.
  w.headers().set("Content-Type", route == Route::StreamTS ? "video/mp2t" : "video/mp4");
  const auto modTime = modificationTime(st);
  // Play and stream.ts send the whole copy; the other two routes need the split between
  // initialization and fragments.
  if (route == Route::Play || route == Route::StreamTS) {
    return http::serveContent(w, r, "", modTime, fd, size);
  }
  // A copy that does not parse as a fragmented MP4 gets 422 rather than a server error.
  auto init = mp4InitSize(fd, st.st_size);
  if (!init) return auth::Error(w, 422, "Could not read playback fragments");
  const auto n = static_cast<uint64_t>(*init);
  if (route == Route::InitMP4) return http::serveSection(w, r, "", modTime, fd, 0, n);
  // The media side is the rest of the file from n: with a 132-byte initialization in a 2000-byte
  // copy, it is bytes 132 to 1999, 1868 of them.
  http::serveSection(w, r, "", modTime, fd, n, size - n);
}

}  // namespace

void Service::playbackRoutes(http::Router& router) {
  using W = http::ResponseWriter;
  using R = http::Request;
  router.handle("GET /api/cameras/{id}/playback.m3u8", [this](W& w, R& r) { playbackPlaylist(w, r); });
  // The four segment routes share playbackSegment and differ only in the PlaybackRoute that each
  // handler captures by value.
  const std::pair<const char*, PlaybackRoute> segmentRoutes[] = {
      {"GET /api/recordings/{id}/init.mp4", PlaybackRoute::InitMP4},
      {"GET /api/recordings/{id}/stream.m4s", PlaybackRoute::StreamM4S},
      {"GET /api/recordings/{id}/play", PlaybackRoute::Play},
      {"GET /api/recordings/{id}/stream.ts", PlaybackRoute::StreamTS},
  };
  for (auto [pattern, route] : segmentRoutes) {
    router.handle(pattern, [this, route](W& w, R& r) { playbackSegment(w, r, route); });
  }
}

void Service::playbackPlaylist(http::ResponseWriter& w, http::Request& r) {
  auto sel = playbackSelection(*this, r);
  if (!sel) return auth::Error(w, 400, sel.error().message());
  auto segments = store->PlaybackSegments(sel->CameraID, sel->Start, sel->End);
  // A failed load is answered with 400 and a suggestion to shorten the range.
  if (!segments) return auth::Error(w, 400, "Could not load this window; choose a shorter range");
  if (segments->empty()) return auth::Error(w, 404, "No recorded footage in this window");
  // Only an event playlist can stay open, until kEventSettleMs past the event's end; a from/to
  // window has no EventID and is therefore always finished.
  const bool live = !sel->EventID.empty() && sel->End + kEventSettleMs > unixMillis();
  const bool compatible = r.query("compatible") == "1";
  w.headers().set("Content-Type", "application/vnd.apple.mpegurl");
  w.headers().set("Cache-Control", "no-store");
  w.writeHeader(200);
  (void)w.write(recordingPlaylist(*segments, compatible, live));
}

void Service::playbackSegment(http::ResponseWriter& w, http::Request& r, PlaybackRoute route) {
  const std::string segmentID = r.pathValue("id");
  // The ID is checked before the cache is consulted, and a malformed ID gets the same 404 as a
  // missing recording.
  if (!validSegmentID(segmentID)) return http::notFound(w);
  const bool compatible = r.query("compatible") == "1";
  auto refusal =
      withPlaybackCache(r.context(), segmentID, compatible, route, [&](int fd) { serveCopy(w, r, route, fd); });
  // With no refusal the request ends here. A refusal without error text becomes a plain 404, and
  // Retry-After is added only when the refusal carries a value.
  if (!refusal) return;
  if (refusal->error.empty()) return http::notFound(w);
  if (!refusal->retryAfter.empty()) w.headers().set("Retry-After", refusal->retryAfter);
  auth::Error(w, refusal->status, refusal->error);
}

}  // namespace morvane::nvr
