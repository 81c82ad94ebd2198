// Stream probing against real streams: a fake camera (the relay program
// serving ffmpeg test patterns) read through a second relay program that
// plays the recorder's relay, with ffprobe doing the reading.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <set>

#include "base/fd.h"
#include "http/testing.h"
#include "nvr/core/service_testing.h"
#include "nvr/core/store_testing.h"
#include "support/fake_camera.h"
#include "support/nvr_process.h"
#include "support/stream_watcher.h"

namespace morvane::nvr {
namespace {

using namespace std::chrono_literals;
using morvane::testing::FakeCamera;
using morvane::testing::StreamWatcher;
using nlohmann::json;
using nvr::testing::mustExec;
using nvr::testing::queryInt;

// The exact message the API is expected to return when a stream cannot be reached; the first
// refused case expects it.
const std::string kUnavailable = "stream unavailable: check the RTSP URL, camera power and LAN connection";

// Expected error body, compared byte for byte: the compact JSON object {"error": message} plus a
// newline, e.g. errorBody("x") is {"error":"x"} followed by a newline.
std::string errorBody(const std::string& message) { return json{{"error", message}}.dump() + "\n"; }

class ProbeTest : public ::testing::Test {
 protected:
  // The fake camera serves "cam", a test pattern with audio; "sound", audio only; and "two", whose
  // second video stream is 640x360. The second relay starts empty, and the service's relay
  // addresses point at it.
  ProbeTest()
      : camera_({{"cam", morvane::testing::testPattern({.audio = true})},
                 {"sound", morvane::testing::audioOnly()},
                 {"two", morvane::testing::twoVideoStreams({}, {.width = 640, .height = 360})}}),
        relay_({}),
        svc_([this](Options& o) {
          o.RelayHTTP = relay_.apiAddress();
          o.RelayRTSP = relay_.rtspAddress();
          o.MotionBinary = "/nonexistent/morvane-motion";
        }) {}

  // A failed ASSERT here ends the test before its body runs.
  void SetUp() override {
    ASSERT_TRUE(camera_.ok());
    ASSERT_TRUE(relay_.ok());
    ASSERT_TRUE(svc_.ok());
  }

  Service& service() { return *svc_; }

  static Camera camera(const std::string& id, const std::string& url) {
    Camera c;
    c.ID = id;
    c.Name = "Camera " + id;
    c.URL = url;
    return c;
  }
  // A camera as saved: stored, in the map and served by the relay under its id.
  void saved(const Camera& c) {
    ASSERT_TRUE(service().database().SaveCamera(c));
    ServiceProbe::putCamera(service(), c);
    ASSERT_TRUE(service().registerStream(c.ID, c.URL));
  }

  FakeCamera camera_;
  FakeCamera relay_;  // the recorder's relay
  testing::ServiceFixture svc_;
};

TEST_F(ProbeTest, ANewCameraIsReadThroughATemporaryStreamASavedOneThroughItsOwn) {
  const auto ctx = base::Context::background();
  // Records the relay's stream names while the probe runs, because a temporary stream lives only
  // as long as the probe; stop returns the set of names seen.
  StreamWatcher fresh([this] { return relay_.streams(); });
  auto probed = service().Probe(ctx, camera("new1", camera_.url("cam")));
  std::set<std::string> seen = fresh.stop();
  ASSERT_TRUE(probed) << probed.error().message();
  EXPECT_EQ(probed->VideoCodec, "h264");
  EXPECT_EQ(probed->AudioCodec, "aac");
  EXPECT_EQ(probed->Width, 320);
  EXPECT_EQ(probed->Height, 240);
  // The unsaved camera got a stream named "<id>_probe" during the probe, and the next check shows
  // it was removed afterwards.
  EXPECT_TRUE(seen.contains("new1_probe"));
  EXPECT_FALSE(relay_.streams().contains("new1_probe"));

  saved(camera("old1", camera_.url("cam")));
  StreamWatcher again([this] { return relay_.streams(); });
  probed = service().Probe(ctx, camera("old1", camera_.url("cam")));
  seen = again.stop();
  ASSERT_TRUE(probed) << probed.error().message();
  EXPECT_EQ(probed->VideoCodec, "h264");
  // Set equality: the only stream seen was the saved camera's own, so no temporary stream was made
  // for it.
  EXPECT_EQ(seen, std::set<std::string>{"old1"});
}

TEST_F(ProbeTest, ProbeTakesTheLastVideoStreamLiveFormatTheFirstAndStoresItOnce) {
  Camera c = camera("two1", camera_.url("two"));
  auto probed = service().Probe(base::Context::background(), c);
  ASSERT_TRUE(probed) << probed.error().message();
  // Probe reports the second video stream, 640x360, while liveFormat below reports the first,
  // 320x240.
  EXPECT_EQ(probed->Width, 640);
  EXPECT_EQ(probed->Height, 360);
  EXPECT_EQ(probed->AudioCodec, "");

  saved(c);  // stored without a format
  // The temporary trigger adds one row to saves for each UPDATE of main.cameras, which counts how
  // often the stored camera is written.
  mustExec(service().database(), "CREATE TEMP TABLE saves(camera TEXT)");
  mustExec(service().database(),
           "CREATE TEMP TRIGGER count_saves AFTER UPDATE ON main.cameras BEGIN "
           "INSERT INTO saves VALUES(new.id); END");
  // Two calls: the first writes the format, and the count below shows the second wrote nothing.
  for (int i = 0; i < 2; i++) {
    auto f = service().liveFormat(base::Context::background(), c);
    ASSERT_TRUE(f) << f.error().message();
    EXPECT_EQ(f->VideoCodec, "h264");
    EXPECT_EQ(f->Width, 320);
    EXPECT_EQ(f->Height, 240);
  }
  EXPECT_EQ(queryInt(service().database(), "SELECT COUNT(*) FROM saves"), 1);
  // The format is expected both in the service's recording camera and in the database row.
  Camera stored = *service().recordingCamera("two1");
  EXPECT_EQ(stored.VideoCodec, "h264");
  EXPECT_EQ(stored.Width, 320);
  auto rows = service().database().Cameras();
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].Width, 320);
}

TEST_F(ProbeTest, RefusedStreamsOverHTTP) {
  http::testing::ServerThread server(service().Handler());
  // One case is a free port where nothing listens; the other is the audio-only stream, which is
  // reachable but has no video.
  struct Case {
    std::string url, error;
  } cases[] = {
      {"rtsp://127.0.0.1:" + std::to_string(morvane::testing::freePort()) + "/nothing", kUnavailable},
      {camera_.url("sound"), "stream contains no video"},
  };
  for (const Case& c : cases) {
    std::string body = json{{"name", "Porch"}, {"url", c.url}}.dump();
    auto r = http::testing::roundTrip(server.network(), server.address(),
                                      "POST /api/cameras HTTP/1.1\r\nHost: localhost\r\n"
                                      "Content-Type: application/json\r\nContent-Length: " +
                                          std::to_string(body.size()) + "\r\n\r\n" + body);
    ASSERT_TRUE(r) << r.error().message();
    // Both are refused with 422 and the exact error body; << c.url names the failing case.
    EXPECT_EQ(r->status, 422) << c.url;
    EXPECT_EQ(r->body, errorBody(c.error)) << c.url;
  }
  EXPECT_EQ(queryInt(service().database(), "SELECT COUNT(*) FROM cameras"), 0);
  EXPECT_EQ(relay_.streams(), json::object());  // no temporary stream left behind
}

TEST_F(ProbeTest, AThirdProbeIsRefusedWhileTwoRun) {
  // A "camera" that takes connections and never answers keeps a probe busy
  // until its request goes away.
  base::Fd silent(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // Port 0 in the zeroed address lets the kernel choose a port; getsockname then reads it back
  // into addr.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(silent.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // listen without accept: the kernel completes connections from its backlog, but nothing ever
  // answers them.
  ASSERT_EQ(::listen(silent.get(), 16), 0);
  ASSERT_EQ(::getsockname(silent.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string stuck = "rtsp://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/stream";

  http::testing::ServerThread server(service().Handler());
  auto post = [&](const std::string& url) {
    std::string body = json{{"name", "Porch"}, {"url", url}}.dump();
    return "POST /api/cameras HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
           "Content-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  // Each client sends its request and never reads a reply, so each keeps one probe of the stuck
  // URL running.
  std::vector<std::unique_ptr<http::testing::Client>> slow;
  for (int i = 0; i < 2; i++) {
    slow.push_back(std::make_unique<http::testing::Client>(server.network(), server.address()));
    ASSERT_TRUE(slow.back()->send(post(stuck)));
  }
  // Counts relay streams whose names end in "_probe", one for each probe in progress.
  auto probing = [&] {
    int n = 0;
    json streams = relay_.streams();
    for (auto& [name, info] : streams.items()) n += name.ends_with("_probe") ? 1 : 0;
    return n;
  };
  // Waits until both probes hold a temporary stream, so the third request arrives while two are
  // running.
  ASSERT_TRUE(morvane::testing::eventually(10s, [&] { return probing() == 2; }));

  // The third camera is the working test pattern, so the refusal can come only from the probe
  // limit.
  auto third = http::testing::roundTrip(server.network(), server.address(), post(camera_.url("cam")));
  ASSERT_TRUE(third) << third.error().message();
  EXPECT_EQ(third->status, 422);
  EXPECT_EQ(third->body, errorBody("probe busy; try again shortly"));

  // The two viewers leave: their probes end and take their streams along.
  slow.clear();
  // With the clients destroyed, their connections are closed, and both temporary streams must
  // disappear within 10 seconds.
  EXPECT_TRUE(morvane::testing::eventually(10s, [&] { return probing() == 0; }));
}

}  // namespace
}  // namespace morvane::nvr
