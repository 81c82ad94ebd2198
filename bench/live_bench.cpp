// Live view benchmark: time from a viewer's first playlist request
// (GET /api/cameras/{id}/live/native/index.m3u8) to a playable playlist,
// for a cold camera (the request starts the session: format probe, packager
// start, first fragments uploaded) against a warm one (its session already
// runs, as for a recording camera). A service of our own over a real socket,
// reading a 1280x720 H.264/AAC test pattern through our relay program. Nothing
// else reads the camera, so a cold start also waits for the relay to start
// its source, as for a camera that is not recording.
// Prints the medians of both and their ratio (cold / warm).
//
// Usage: live_bench [cold runs [warm requests]]. Not run by CI.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "http/testing.h"
#include "nvr/core/service.h"
#include "support/fake_camera.h"
#include "support/free_port.h"
#include "support/temp_dir.h"

namespace morvane::nvr {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "live_bench: %s\n", what.c_str());
  std::exit(1);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void waitFor(const std::string& what, const std::function<bool()>& cond) {
  for (auto until = Clock::now() + 60s; !cond(); std::this_thread::sleep_for(50ms)) {
    if (Clock::now() > until) die("timed out waiting for " + what);
  }
}

int run(int coldRuns, int warmRequests) {
  testing::TempDir dir;
  testing::FakeCamera relay({{"cam1", testing::testPattern({.width = 1280, .height = 720, .audio = true})}});
  if (!relay.ok()) die("relay did not start");

  Options opt;
  opt.Data = dir.file("data");
  opt.Web = dir.file("web");
  opt.RelayBinary = "/bin/false";
  opt.MotionBinary = "/nonexistent/morvane-motion";
  opt.RelayHTTP = relay.apiAddress();
  opt.RelayRTSP = relay.rtspAddress();
  opt.RelayWebRTC = testing::freeAddress();

  // The camera is in the database before the service loads it; the service
  // is never started, so no recorder runs and only this benchmark makes
  // sessions warm.
  Camera cam;
  cam.ID = "cam1";
  cam.Name = "Bench camera";
  cam.URL = "rtsp://camera.invalid/stream";
  cam.VideoCodec = "h264";
  std::filesystem::create_directories(opt.Data);
  {
    auto store = openStore(opt.Data, nullptr);
    if (!store) die("store: " + store.error().message());
    if (auto st = (*store)->SaveCamera(cam); !st) die("save: " + st.error().message());
    (void)(*store)->Close();
  }
  base::Context root = base::Context::background().withCancel();
  auto svc = Service::New(root, opt);
  if (!svc) die("service: " + svc.error().message());
  Service& s = **svc;
  auto count = [&s](const char* key) { return s.liveBufferStatus()[key].get<int64_t>(); };

  std::vector<double> cold, warm;
  {
    http::testing::ServerThread server(s.Handler());
    const std::string request = http::testing::get("/api/cameras/cam1/live/native/index.m3u8");
    auto timedPlaylist = [&] {
      auto start = Clock::now();
      auto reply = http::testing::roundTrip(server.network(), server.address(), request);
      double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      if (!reply) die("request: " + reply.error().message());
      if (reply->status != 200) die("playlist answered " + std::to_string(reply->status) + " " + reply->body);
      return ms;
    };

    for (int i = 0; i < coldRuns; ++i) {
      cold.push_back(timedPlaylist());
      s.cancelLiveSessions("cam1");
      waitFor("the session to end", [&] { return count("sessions") == 0; });
    }

    if (auto started = s.ensureLive("native", true, cam); !started) die("warm: " + started.error().message());
    waitFor("the warm session's buffer", [&] { return count("ready") == 1; });
    for (int i = 0; i < warmRequests; ++i) {
      warm.push_back(timedPlaylist());
      std::this_thread::sleep_for(500ms);  // spread over the packager's uploads
    }
  }
  root.cancel();
  s.Close();

  const double c = median(cold), w = median(warm);
  std::printf("camera: 1280x720 H.264 + AAC test pattern, 10 fps, 1 s keyframes, through the relay\n");
  std::printf("cold sessions: %d, warm requests: %d\n", coldRuns, warmRequests);
  std::printf("first playlist request to a playable playlist, median\n");
  std::printf("  cold (probe, packager start, first fragments): %10.3f ms\n", c);
  std::printf("  warm (session already running):                %10.3f ms\n", w);
  std::printf("  ratio cold / warm:                             %10.1f\n", c / w);
  return 0;
}

}  // namespace
}  // namespace morvane::nvr

int main(int argc, char** argv) {
  int coldRuns = argc > 1 ? std::atoi(argv[1]) : 5;
  int warmRequests = argc > 2 ? std::atoi(argv[2]) : 20;
  if (coldRuns < 1 || warmRequests < 1) {
    std::fprintf(stderr, "usage: live_bench [cold runs [warm requests]]\n");
    return 2;
  }
  return morvane::nvr::run(coldRuns, warmRequests);
}
