// Live view with real ffmpeg packagers: the built recorder's synthetic
// camera watched from memory while it records, and a service in this process
// whose relay (our relay program) serves two test-pattern cameras, for the
// refusals, the one compatibility transcode and the end of idle sessions.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>
#include <vector>

#include "http/testing.h"
#include "nvr/core/service_testing.h"
#include "support/fake_camera.h"
#include "support/nvr_process.h"

namespace morvane::nvr {
namespace {

using namespace std::chrono_literals;
using morvane::testing::eventually;
using morvane::testing::FakeCamera;
using morvane::testing::NvrProcess;
using nlohmann::json;
namespace ht = http::testing;

std::string errorBody(const std::string& message) { return json{{"error", message}}.dump() + "\n"; }

// The files a playlist names: its initialization file and its entries.
std::vector<std::string> namedFiles(const std::string& playlist) {
  std::vector<std::string> files;
  std::istringstream in(playlist);
  for (std::string line; std::getline(in, line);) {
    const std::string map = "#EXT-X-MAP:URI=\"";
    if (line.starts_with(map)) files.push_back(line.substr(map.size(), line.size() - map.size() - 1));
    if (!line.empty() && line[0] != '#') files.push_back(line);
  }
  return files;
}

TEST(NvrLive, RecordingCameraIsWatchedFromMemory) {
  NvrProcess nvr({"-synthetic"});
  ASSERT_EQ(nvr.waitForStart(), "ready") << nvr.log();
  const std::string live = "/api/cameras/demo/live/";

  // No compatible session runs, and only a playlist request starts one.
  auto early = nvr.get(live + "compatible/a-000001.m4s");
  EXPECT_EQ(early.status, 404);
  EXPECT_EQ(early.body, "404 page not found\n");

  // The recorder keeps the native session of its camera warm.
  json buffer;
  ASSERT_TRUE(eventually(60s, [&] {
    auto st = nvr.get("/api/status");
    if (st.status != 200) return false;
    buffer = json::parse(st.body)["liveBuffer"];
    return buffer["warm"] == 1 && buffer["ready"] == 1;
  })) << buffer.dump() << nvr.log();
  EXPECT_EQ(buffer["sessions"], 1);
  EXPECT_EQ(buffer["maxBytesPerCamera"], 33554432);
  EXPECT_GT(buffer["bytes"].get<int64_t>(), 0);

  auto playlist = nvr.get(live + "native/index.m3u8");
  ASSERT_EQ(playlist.status, 200) << playlist.body;
  EXPECT_EQ(playlist.header("Content-Type"), "application/vnd.apple.mpegurl");
  EXPECT_EQ(playlist.header("Cache-Control"), "no-store");
  std::vector<std::string> files = namedFiles(playlist.body);
  ASSERT_GE(files.size(), 2u) << playlist.body;
  EXPECT_TRUE(files[0].ends_with("-init.mp4")) << playlist.body;
  for (const std::string& f : files) {
    auto got = nvr.get(live + "native/" + f);
    EXPECT_EQ(got.status, 200) << f;
    EXPECT_EQ(got.header("Content-Type"), "video/mp4") << f;
    EXPECT_EQ(got.header("Cache-Control"), "private, max-age=20") << f;
    EXPECT_FALSE(got.body.empty()) << f;
  }

  auto played = base::command(base::Context::background().withTimeout(60s), "ffmpeg",
                              {"-hide_banner", "-loglevel", "error", "-i", nvr.url(live + "native/index.m3u8"), "-t",
                               "5", "-f", "null", "-"})
                    .stderrCapture()
                    .start();
  ASSERT_TRUE(played) << played.error().message();
  auto exit = played->wait();
  ASSERT_TRUE(exit);
  EXPECT_TRUE(exit->success()) << exit->text() << ": " << played->stderrSample();
}

class LiveServiceTest : public ::testing::Test {
 protected:
  LiveServiceTest()
      : relay_({{"cam1", morvane::testing::testPattern()}, {"cam2", morvane::testing::testPattern()}}),
        svc_([this](Options& o) {
          o.RelayHTTP = relay_.apiAddress();
          o.RelayRTSP = relay_.rtspAddress();
        }),
        server_(svc_->Handler()) {}

  void SetUp() override {
    ASSERT_TRUE(relay_.ok());
    ASSERT_TRUE(svc_.ok());
    for (const char* id : {"cam1", "cam2"}) {
      Camera c;
      c.ID = id;
      c.Name = std::string("Camera ") + id;
      c.URL = "rtsp://camera.invalid/" + std::string(id);
      c.VideoCodec = "h264";
      ASSERT_TRUE(svc_->database().SaveCamera(c));
      ServiceProbe::putCamera(*svc_, c);
    }
  }

  ht::Reply get(const std::string& target) {
    auto r = ht::roundTrip(server_.network(), server_.address(), ht::get(target));
    EXPECT_TRUE(r) << target << ": " << r.error().message();
    return r ? *r : ht::Reply{};
  }
  int64_t sessions() { return svc_->liveBufferStatus()["sessions"].get<int64_t>(); }

  FakeCamera relay_;  // plays the recorder's relay: streams named by camera id
  testing::ServiceFixture svc_;
  ht::ServerThread server_;
};

TEST_F(LiveServiceTest, RefusalsOneCompatibilityTranscodeAndStoragePriority) {
  for (const char* target : {"/api/cameras/nope/live/native/index.m3u8", "/api/cameras/cam1/live/hd/index.m3u8",
                             "/api/cameras/cam1/live/native/Index.m3u8", "/api/cameras/cam1/live/native/a.b.m4s",
                             "/api/cameras/cam1/live/native/a-000001.m4s"}) {
    auto r = get(target);
    EXPECT_EQ(r.status, 404) << target;
    EXPECT_EQ(r.body, "404 page not found\n") << target;
  }
  EXPECT_EQ(sessions(), 0);

  auto first = get("/api/cameras/cam1/live/compatible/index.m3u8");
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_TRUE(first.body.starts_with("#EXTM3U\n")) << first.body;

  auto second = get("/api/cameras/cam2/live/compatible/index.m3u8");
  EXPECT_EQ(second.status, 503);
  EXPECT_EQ(second.body, errorBody("Compatibility worker busy; retry shortly"));
  // A viewer of the same camera joins the running transcode.
  EXPECT_EQ(get("/api/cameras/cam1/live/compatible/index.m3u8").status, 200);
  // Native views copy the stream and are not limited by it.
  EXPECT_EQ(get("/api/cameras/cam2/live/native/index.m3u8").status, 200);
  EXPECT_EQ(sessions(), 2);

  ServiceProbe::setBlocked(*svc_, "Storage is full");
  auto paused = get("/api/cameras/cam1/live/compatible/index.m3u8");
  EXPECT_EQ(paused.status, 503);
  EXPECT_EQ(paused.body, errorBody("Live buffering paused; recording has priority"));
  // Recording has priority: every session stops and the transcode's slot
  // is free again.
  EXPECT_TRUE(eventually(10s, [&] { return sessions() == 0; }));
  EXPECT_TRUE(ServiceProbe::conversions(*svc_).tryTake());
}

TEST_F(LiveServiceTest, IdleSessionEndsAboutTwentySecondsAfterItsLastViewer) {
  auto first = get("/api/cameras/cam1/live/native/index.m3u8");
  ASSERT_EQ(first.status, 200) << first.body;
  const std::vector<std::string> firstFiles = namedFiles(first.body);
  ASSERT_FALSE(firstFiles.empty());

  // A viewer polling for longer than the idle limit keeps the same run going.
  auto until = std::chrono::steady_clock::now() + 25s;
  ht::Reply last;
  while (std::chrono::steady_clock::now() < until) {
    last = get("/api/cameras/cam1/live/native/index.m3u8");
    ASSERT_EQ(last.status, 200) << last.body;
    std::this_thread::sleep_for(1s);
  }
  const auto lastRequest = std::chrono::steady_clock::now();
  EXPECT_EQ(namedFiles(last.body).at(0), firstFiles.at(0)) << "the packager was restarted";
  auto status = svc_->liveBufferStatus();
  EXPECT_EQ(status["sessions"], 1);
  EXPECT_EQ(status["warm"], 0);
  EXPECT_EQ(status["ready"], 1);

  ASSERT_TRUE(eventually(40s, [&] { return sessions() == 0; }));
  EXPECT_GE(std::chrono::steady_clock::now() - lastRequest, 19s);
  // Its files went with it; a new playlist request starts a new session.
  EXPECT_EQ(get("/api/cameras/cam1/live/native/" + firstFiles.at(0)).status, 404);
}

}  // namespace
}  // namespace morvane::nvr
