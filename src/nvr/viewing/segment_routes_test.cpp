// The playback routes and thumbnail rendering on a service over a real
// socket, with segment files made by ffmpeg: window rules, the playlist of
// an event, preparation into the cache and serving from it, refusals, and
// stills.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "base/process.h"
#include "http/testing.h"
#include "nvr/core/service_testing.h"
#include "nvr/core/store_testing.h"
#include "nvr/viewing/mp4_init_size.h"

namespace morvane::nvr {
namespace {

using namespace std::chrono_literals;
using http::testing::Reply;
using http::testing::ServerThread;
using nlohmann::json;
using nvr::testing::mustExec;
using nvr::testing::queryInt;
using nvr::testing::ServiceFixture;

// A fixed Unix-millisecond instant; every segment, window and event in these tests is an offset
// from it, so the expected playlists and windows do not depend on the clock.
constexpr int64_t kT0 = 1700000000000;
const std::string kNotFoundText = "404 page not found\n";

// Refusals are compared byte for byte, so this rebuilds the exact body the service writes: a JSON
// object with one "error" key, followed by a newline.
std::string errorBody(const std::string& message) { return json{{"error", message}}.dump() + "\n"; }

// One 4-second recording like the recorder's: H.264 and AAC in Matroska,
// made once for the whole binary.
const std::string& recordingFile() {
  // Both statics are built once per test binary: the directory outlives every test, and addSegment
  // copies the clip rather than sharing it.
  static morvane::testing::TempDir dir;
  static const std::string path = [] {
    std::string out = dir.file("clip.mkv");
    // Ten frames a second with "-g 10" puts a keyframe every second of the 4-second clip; its
    // 320x180 size is what the still test later expects from ffprobe.
    auto made = base::command(base::Context::background().withTimeout(60s), "ffmpeg",
                              {"-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                               "testsrc2=s=320x180:r=10:d=4", "-f", "lavfi", "-i", "sine=frequency=440:duration=4",
                               "-c:v", "libx264", "-preset", "ultrafast", "-g", "10", "-pix_fmt", "yuv420p", "-c:a",
                               "aac", "-f", "matroska", out})
                    .output();
    // EXPECT rather than ASSERT because the lambda must return a string; a failed build still
    // returns the path, so later tests fail on the missing file.
    EXPECT_TRUE(made) << made.error().message();
    return out;
  }();
  return path;
}

// ffprobe's format name and codecs of a file, "matroska,webm h264 aac".
std::string describe(const std::string& path) {
  // Codec names are joined in stream order and the format name comes last, so a remuxed copy reads
  // "h264 aac mov,mp4,m4a,3gp,3g2,mj2".
  auto out = base::command(base::Context::background().withTimeout(20s), "ffprobe",
                           {"-v", "error", "-show_entries", "format=format_name:stream=codec_name", "-of", "json",
                            path})
                 .output();
  if (!out) return "unreadable: " + out.error().message();
  auto doc = json::parse(*out, nullptr, false);
  // Parsing without exceptions yields a discarded value instead of throwing on bad output.
  if (doc.is_discarded()) return "unreadable";
  std::string text;
  for (const auto& stream : doc["streams"]) text += stream.value("codec_name", "?") + " ";
  return text + doc["format"].value("format_name", "?");
}

// Each test gets a fresh service, data directory and HTTP server, so cache, thumbnail and artifact
// checks see only that test's files.
class Playback : public ::testing::Test {
 protected:
  // svc_ is declared before server_, so it is built first; server_ takes its handler from svc_
  // during construction.
  Playback()
      : svc_([](Options& o) { o.MotionBinary = "/nonexistent/morvane-motion"; }), server_(svc_->Handler()) {}

  void SetUp() override {
    ASSERT_TRUE(svc_.ok());
    Camera cam;
    cam.ID = "cam";
    cam.Name = "Camera";
    cam.URL = "rtsp://cam.local/main";
    // Only "cam" exists, so routes under /api/cameras/cam resolve while other camera ids are
    // refused.
    ServiceProbe::putCamera(*svc_, cam);
  }

  // Preparation runs ffmpeg at a low priority, which a busy machine can hold
  // back for long, hence the generous wait for the answer.
  Reply get(const std::string& target, const std::string& extraHeaders = "") {
    http::testing::Client client(server_.network(), server_.address());
    EXPECT_TRUE(client.ok());
    EXPECT_TRUE(client.send(http::testing::get(target, extraHeaders)));
    auto r = client.read(false, 60s);
    EXPECT_TRUE(r) << target << ": " << r.error().message();
    // On a failed read an empty Reply comes back, so the caller's status checks fail instead of
    // the test crashing.
    return r ? *r : Reply{};
  }

  // A retained segment whose file is a copy of the test recording (or path
  // as given).
  void addSegment(const std::string& id, int64_t start, int64_t end, bool retained = true, std::string path = "") {
    // With no path given, each segment gets its own copy of the clip; a path given explicitly,
    // such as "/nowhere", is stored as it is, which suffices for playlists because they never open
    // the file.
    if (path.empty()) {
      path = svc_.data("recordings/" + id + ".mkv");
      std::filesystem::copy_file(recordingFile(), path);
    }
    // An unretained segment carries the reason "buffer"; Size is a placeholder and not the real
    // file size.
    Segment s{.RetentionReason = retained ? "continuous" : "buffer",
              .Mode = "continuous",
              .ID = id,
              .CameraID = "cam",
              .Path = path,
              .Start = start,
              .End = end,
              .Size = 1000,
              .Retained = retained};
    ASSERT_TRUE(store().AddSegment(s));
  }

  Store& store() { return svc_->database(); }
  std::string data(const std::string& name) { return svc_.data(name); }
  // Sorted, so the result can be compared with an expected vector whatever order the directory
  // lists.
  std::vector<std::string> cacheFiles() {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(data("cache"))) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  ServiceFixture svc_;
  ServerThread server_;
};

// ---- the playlist ----

TEST_F(Playback, PlaylistWindowRules) {
  addSegment("seg-a", kT0, kT0 + 4000, true, "/nowhere");
  addSegment("seg-buffer", kT0 + 100'000, kT0 + 104'000, false, "/nowhere");
  // 604,800,000 ms; the first two cases sit exactly on this limit and one millisecond past it.
  const int64_t week = 7 * 24 * 3'600'000LL;
  struct Case {
    std::string query;
    int status;
    std::string error;  // empty: a playlist
  } cases[] = {
      {fmt::format("from={}&to={}", kT0 - week + 1000, kT0 + 1000), 200, ""},
      {fmt::format("from={}&to={}", kT0 - week + 999, kT0 + 1000), 400, "choose a playback window of at most seven days"},
      {fmt::format("from={}&to={}", kT0, kT0), 400, "choose a playback window of at most seven days"},
      {fmt::format("from=0&to={}", kT0), 400, "choose a playback window of at most seven days"},
      {fmt::format("from=soon&to={}", kT0), 400, "choose a playback window of at most seven days"},
      {"", 400, "choose a playback window of at most seven days"},
      {"event=nothing", 400, "event not found"},
      {fmt::format("from={}&to={}", kT0 + 4000, kT0 + 5000), 404, "No recorded footage in this window"},
      {fmt::format("from={}&to={}", kT0 + 99'000, kT0 + 110'000), 404, "No recorded footage in this window"},
  };
  // Cases in order: a window of exactly seven days is accepted, one ms longer is refused, as are
  // an empty window, a window from 0, a non-numeric bound and no query at all. A window that
  // starts where seg-a ends finds nothing, and one covering only the unretained segment finds
  // nothing too.
  for (const Case& c : cases) {
    Reply r = get("/api/cameras/cam/playback.m3u8?" + c.query);
    EXPECT_EQ(r.status, c.status) << c.query << ": " << r.body;
    if (c.error.empty()) {
      EXPECT_EQ(r.header("Content-Type"), "application/vnd.apple.mpegurl");
      EXPECT_EQ(r.header("Cache-Control"), "no-store");
      // Without compatible=1, entries name the stream with no query.
      EXPECT_NE(r.body.find("/api/recordings/seg-a/stream.m4s\n"), std::string::npos) << r.body;
    } else {
      EXPECT_EQ(r.body, errorBody(c.error)) << c.query;
    }
  }
  // An unknown camera is a 400 with its own message, not a 404.
  Reply unknown = get(fmt::format("/api/cameras/nocam/playback.m3u8?from={}&to={}", kT0, kT0 + 1000));
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(unknown.body, errorBody("camera not found"));
}

TEST_F(Playback, EventPlaylistStaysOpenUntilFiveSecondsAfterItsEnd) {
  const int64_t now = unixMillis();
  // The segment ends 6 s ago and the event 4 s ago, which falls inside the five-second grace the
  // test name gives, so the playlist stays open.
  addSegment("ev-seg", now - 10'000, now - 6'000, true, "/nowhere");
  mustExec(store(), "INSERT INTO events VALUES('ev','cam',?,?,0.5)", now - 9'000, now - 4'000);
  // compatible=1 makes every entry, init section included, carry "?compatible=1".
  Reply open = get("/api/cameras/cam/playback.m3u8?event=ev&compatible=1");
  ASSERT_EQ(open.status, 200) << open.body;
  EXPECT_NE(open.body.find("#EXT-X-PLAYLIST-TYPE:EVENT\n"), std::string::npos) << open.body;
  EXPECT_EQ(open.body.find("#EXT-X-ENDLIST"), std::string::npos);
  EXPECT_NE(open.body.find("/api/recordings/ev-seg/init.mp4?compatible=1"), std::string::npos);

  // Moving the event end to 6 s ago puts it past the grace, so the same event now yields a
  // finished VOD playlist with an end tag.
  mustExec(store(), "UPDATE events SET end=? WHERE id='ev'", now - 6'000);
  Reply done = get("/api/cameras/cam/playback.m3u8?event=ev");
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_NE(done.body.find("#EXT-X-PLAYLIST-TYPE:VOD\n"), std::string::npos) << done.body;
  EXPECT_NE(done.body.find("#EXT-X-ENDLIST\n"), std::string::npos);

  // The event belongs to "cam" only.
  Camera other;
  other.ID = "other";
  ServiceProbe::putCamera(*svc_, other);
  EXPECT_EQ(get("/api/cameras/other/playback.m3u8?event=ev").body, errorBody("event not found"));
}

// ---- segments ----

TEST_F(Playback, FragmentsArePreparedOnceAndServedInTwoParts) {
  // The first init.mp4 request prepares cache/seg-1.fmp4; afterwards only that file remains,
  // because the ".tmp" work file was renamed into place.
  addSegment("seg-1", kT0, kT0 + 4000);
  Reply init = get("/api/recordings/seg-1/init.mp4");
  ASSERT_EQ(init.status, 200) << init.body;
  EXPECT_EQ(init.header("Content-Type"), "video/mp4");
  EXPECT_FALSE(init.header("Last-Modified").empty());

  const std::string cache = data("cache/seg-1.fmp4");
  struct stat first {};
  ASSERT_EQ(::stat(cache.c_str(), &first), 0);
  EXPECT_EQ(cacheFiles(), std::vector<std::string>{"seg-1.fmp4"}) << "no work file left";
  // The artifact row holds the size stat gave just after the rename, so it must equal the file on
  // disk.
  EXPECT_EQ(queryInt(store(), "SELECT size FROM artifacts WHERE path=? AND segment_id='seg-1'", cache),
            first.st_size);

  Reply media = get("/api/recordings/seg-1/stream.m4s");
  ASSERT_EQ(media.status, 200);
  EXPECT_EQ(media.header("Content-Type"), "video/mp4");
  const std::string whole = morvane::testing::readFile(cache);
  // The two parts are the cache file split at one boundary: init begins with an "ftyp" box and
  // media with a "moof" box, each type sitting in bytes 4 to 7.
  EXPECT_EQ(init.body + media.body, whole);
  EXPECT_EQ(init.body.substr(4, 4), "ftyp");
  EXPECT_EQ(media.body.substr(4, 4), "moof");

  // Served from the cache: the very same file, not a new one renamed in.
  struct stat second {};
  ASSERT_EQ(::stat(cache.c_str(), &second), 0);
  EXPECT_EQ(second.st_ino, first.st_ino);
  // An equal inode and nanosecond mtime show the second request opened the existing file rather
  // than preparing a new copy and renaming it in.
  EXPECT_EQ(second.st_mtim.tv_nsec, first.st_mtim.tv_nsec);

  // Ranges count within the part.
  Reply part = get("/api/recordings/seg-1/stream.m4s", "Range: bytes=4-7\r\n");
  // bytes=4-7 of the media part is its first box type; the total in Content-Range is the size of
  // the part, not of the whole cache file.
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "moof");
  EXPECT_EQ(part.header("Content-Range"), fmt::format("bytes 4-7/{}", media.body.size()));

  // The two parts make a playable file.
  const std::string joined = data("joined.mp4");
  morvane::testing::writeFile(joined, init.body + media.body);
  EXPECT_EQ(describe(joined), "h264 aac mov,mp4,m4a,3gp,3g2,mj2");
}

// "play" maps to a single MP4 with its index at the front and "stream.ts" to MPEG-TS; AAC is
// copied in both, converted from ADTS only for MP4.
TEST_F(Playback, WholeFileRoutes) {
  addSegment("seg-2", kT0, kT0 + 4000);
  struct Case {
    std::string route, cacheName, contentType, description;
  } cases[] = {
      {"play", "seg-2.mp4", "video/mp4", "h264 aac mov,mp4,m4a,3gp,3g2,mj2"},
      {"stream.ts", "seg-2.ts", "video/mp2t", "h264 aac mpegts"},
  };
  for (const Case& c : cases) {
    Reply r = get("/api/recordings/seg-2/" + c.route);
    ASSERT_EQ(r.status, 200) << c.route << ": " << r.body;
    EXPECT_EQ(r.header("Content-Type"), c.contentType);
    EXPECT_EQ(r.body, morvane::testing::readFile(data("cache/" + c.cacheName))) << c.route;
    const std::string copy = data(c.cacheName);
    morvane::testing::writeFile(copy, r.body);
    EXPECT_EQ(describe(copy), c.description) << c.route;
  }
}

TEST_F(Playback, CompatibleCopyIsServedWhileTheConversionSlotIsTaken) {
  addSegment("seg-c", kT0, kT0 + 4000);
  addSegment("seg-d", kT0 + 4000, kT0 + 8000);
  Reply first = get("/api/recordings/seg-c/play?compatible=1");
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_TRUE(std::filesystem::exists(data("cache/seg-c-compat.mp4")));

  // The test holds the only conversion slot until it ends; a slot is needed only when no cached
  // copy exists, so seg-c is still served.
  auto slot = ServiceProbe::conversions(*svc_).tryTake();
  ASSERT_TRUE(slot);
  Reply cached = get("/api/recordings/seg-c/play?compatible=1");
  EXPECT_EQ(cached.status, 200) << "a prepared copy needs no slot";
  EXPECT_EQ(cached.body, first.body);

  // seg-d has no compatible copy yet, so it needs the slot and is refused with Retry-After "1".
  Reply busy = get("/api/recordings/seg-d/play?compatible=1");
  EXPECT_EQ(busy.status, 503);
  EXPECT_EQ(busy.header("Retry-After"), "1");
  EXPECT_EQ(busy.body, errorBody("Playback preparation busy; try again shortly"));
  // A native play draws from the separate remux pool, which this test leaves untouched.
  EXPECT_EQ(get("/api/recordings/seg-d/play").status, 200) << "native remuxes have their own slot";
}

// seg-gone has a row but no file, so the open under the lock fails; seg-garbage opens but ffmpeg
// fails on it.
TEST_F(Playback, Refusals) {
  addSegment("seg-gone", kT0, kT0 + 4000, true, data("recordings/missing.mkv"));
  const std::string garbage = data("recordings/garbage.mkv");
  morvane::testing::writeFile(garbage, "not a recording");
  addSegment("seg-garbage", kT0 + 4000, kT0 + 8000, true, garbage);
  addSegment("seg-ok", kT0 + 8000, kT0 + 12000);
  struct Case {
    std::string target;
    bool blocked;
    int status;
    std::string body;
  } cases[] = {
      {"/api/recordings/Seg-ok/init.mp4", false, 404, kNotFoundText},
      {"/api/recordings/seg.ok/play", false, 404, kNotFoundText},
      {"/api/recordings/nothing/stream.ts", false, 404, errorBody("Recording not found")},
      {"/api/recordings/seg-gone/play", false, 404, errorBody("Recording unavailable")},
      {"/api/recordings/seg-garbage/stream.m4s", false, 422,
       errorBody("Playback preparation failed; try compatibility mode or download original")},
      {"/api/recordings/seg-ok/stream.m4s", true, 507,
       errorBody("Storage full; download the original recording instead")},
  };
  for (const Case& c : cases) {
    // An empty reason clears the block, so only the last case runs with storage full; the block is
    // checked only after the segment row is found.
    ServiceProbe::setBlocked(*svc_, c.blocked ? "storage is full" : "");
    Reply r = get(c.target);
    EXPECT_EQ(r.status, c.status) << c.target << ": " << r.body;
    EXPECT_EQ(r.body, c.body) << c.target;
  }
  // Every failed preparation has unlinked its ".tmp", so the cache directory is empty.
  EXPECT_TRUE(cacheFiles().empty()) << "a failed preparation leaves nothing behind";

  // A cache file that is no fragmented MP4 cannot be split.
  ServiceProbe::setBlocked(*svc_, "");
  // A file already in the cache is served without preparation, so this junk reaches the fragment
  // split, which refuses it.
  morvane::testing::writeFile(data("cache/seg-ok.fmp4"), "not fragments");
  EXPECT_EQ(get("/api/recordings/seg-ok/init.mp4").body, errorBody("Could not read playback fragments"));
}

// ---- thumbnails ----

TEST_F(Playback, RenderedStillIsRegistered) {
  addSegment("seg-t", kT0, kT0 + 4000);
  Segment seg;
  seg.ID = "seg-t";
  // Only the id is set; the file the still is rendered from comes from the stored row of seg-t.
  auto st = svc_->renderThumbnail(seg);
  ASSERT_TRUE(st) << st.error().message();
  const std::string still = data("thumbnails/seg-t.jpg");
  auto info = base::command(base::Context::background().withTimeout(20s), "ffprobe",
                            {"-v", "error", "-show_entries", "stream=codec_name,width,height", "-of", "csv=p=0", still})
                  .output();
  ASSERT_TRUE(info) << info.error().message();
  EXPECT_EQ(*info, "mjpeg,320,180\n");
  EXPECT_EQ(queryInt(store(), "SELECT size FROM artifacts WHERE path=? AND segment_id='seg-t'", still),
            static_cast<int64_t>(std::filesystem::file_size(still)));
  EXPECT_FALSE(std::filesystem::exists(still + ".tmp"));
  // The camera preview answers with that same still.
  EXPECT_EQ(get("/api/cameras/cam/preview.jpg").body, morvane::testing::readFile(still));
}

TEST_F(Playback, StillOfARemovedSegmentFailsWithoutAFile) {
  addSegment("seg-r", kT0, kT0 + 4000);
  // With the row gone the render fails and leaves not even a ".tmp" behind.
  mustExec(store(), "DELETE FROM segments WHERE id='seg-r'");
  Segment seg;
  seg.ID = "seg-r";
  EXPECT_FALSE(svc_->renderThumbnail(seg));
  EXPECT_TRUE(std::filesystem::is_empty(data("thumbnails")));
}

TEST_F(Playback, BackgroundStillsRunOneAtATime) {
  addSegment("seg-b1", kT0, kT0 + 4000);
  addSegment("seg-b2", kT0 + 4000, kT0 + 8000);
  Segment first, second;
  first.ID = "seg-b1";
  second.ID = "seg-b2";

  ServiceProbe::setBlocked(*svc_, "storage is full");
  // While storage is blocked no render starts, and the slot stays free.
  EXPECT_FALSE(svc_->thumbnail(first)) << "nothing starts while storage is blocked";
  ServiceProbe::setBlocked(*svc_, "");

  ASSERT_TRUE(svc_->thumbnail(first));
  EXPECT_FALSE(svc_->thumbnail(second)) << "the slot is held by the running render";
  const std::string still = data("thumbnails/seg-b1.jpg");
  // Polls up to 200 times 50 ms, about 10 s, for the background render to register its still.
  for (int i = 0; i < 200 && queryInt(store(), "SELECT COUNT(*) FROM artifacts WHERE path=?", still) != 1; ++i) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(std::filesystem::exists(still));
  EXPECT_FALSE(std::filesystem::exists(data("thumbnails/seg-b2.jpg")));
}

TEST_F(Playback, ThumbnailRouteRendersAMissingStill) {
  addSegment("seg-m", kT0, kT0 + 4000);
  Reply r = get("/api/recordings/seg-m/thumbnail");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("Content-Type"), "image/jpeg");
  // Every JPEG starts with the bytes 0xFF 0xD8.
  EXPECT_EQ(r.body.substr(0, 2), "\xff\xd8");
  EXPECT_EQ(r.body, morvane::testing::readFile(data("thumbnails/seg-m.jpg")));
}

}  // namespace
}  // namespace morvane::nvr
