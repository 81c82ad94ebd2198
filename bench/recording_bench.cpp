// recording_bench: what recording costs through the recorder, against bare
// ffmpeg segmenters.
//
// Eight fake cameras (one relay program stream-copying a pre-encoded 1080p
// H.264/AAC clip in a loop, so no camera encodes video) are
// recorded for two minutes twice:
//   1. by the recorder (bin/nvr with its relay), each camera created through
//      the API with motion detection off;
//   2. by eight bare `ffmpeg -c copy -f segment` processes that read the
//      cameras directly and write four-second Matroska files.
// Printed, as percent of one core per camera: each part of the recorder's
// pipeline (the nvr process alone, the relay, the relay's ffmpeg publishers,
// the recorder's ffmpeg segmenters) and their sum, the bare segmenters, and
// the ratio of the two sums. The fake cameras are measured on neither side.
//
// Run from the repository root after building:
//   build/<dir>/bench/recording_bench [-cameras N] [-seconds S]
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/process.h"
#include "http/client.h"
#include "support/fake_camera.h"
#include "support/free_port.h"
#include "support/temp_dir.h"

using namespace morvane;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "recording_bench: %s\n", what.c_str());
  std::exit(1);
}

// The fields of /proc/<pid>/stat after the command name (field 3 first).
std::vector<std::string> statFields(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> fields;
  if (stat.empty()) return fields;
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  for (std::string f; rest >> f;) fields.push_back(f);
  return fields;
}

double ticksToSeconds(double ticks) { return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK)); }

// User and system CPU seconds of one process, its threads included.
double ownSeconds(pid_t pid) {
  auto f = statFields(pid);
  return f.size() < 15 ? 0 : ticksToSeconds(std::stod(f[11]) + std::stod(f[12]));  // fields 14, 15
}

// The same for the children it has reaped (a restarted ffmpeg still counts).
double reapedSeconds(pid_t pid) {
  auto f = statFields(pid);
  return f.size() < 15 ? 0 : ticksToSeconds(std::stod(f[13]) + std::stod(f[14]));  // fields 16, 17
}

std::vector<pid_t> children(pid_t pid) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream list(task.path() / "children");
    for (pid_t child; list >> child;) out.push_back(child);
  }
  return out;
}

// CPU seconds of a process and everything below it, live or reaped.
double treeSeconds(pid_t root) {
  double total = ownSeconds(root) + reapedSeconds(root);
  for (pid_t child : children(root)) total += treeSeconds(child);
  return total;
}

bool isRelay(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
  std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return cmdline.find("-config") != std::string::npos;
}

// CPU seconds so far of each part of the recorder's pipeline.
struct Pipeline {
  double nvr = 0;         // the recorder process itself
  double relay = 0;       // the relay process itself
  double publishers = 0;  // the relay's ffmpeg children reading the cameras
  double segmenters = 0;  // the recorder's ffmpeg children writing segments
  double total() const { return nvr + relay + publishers + segmenters; }
};

Pipeline sample(pid_t nvr) {
  Pipeline p;
  p.nvr = ownSeconds(nvr);
  p.segmenters = reapedSeconds(nvr);
  for (pid_t child : children(nvr)) {
    if (!isRelay(child)) {
      p.segmenters += treeSeconds(child);
      continue;
    }
    p.relay = ownSeconds(child);
    p.publishers = treeSeconds(child) - p.relay;
  }
  return p;
}

// CPU seconds over a wall-clock window as percent of one core, per camera.
double percentPerCamera(double cpuSeconds, double wallSeconds, int cameras) {
  return 100.0 * cpuSeconds / wallSeconds / cameras;
}

int flagValue(int argc, char** argv, const std::string& name, int fallback) {
  for (int i = 1; i + 1 < argc; i++) {
    if (argv[i] == "-" + name) return std::atoi(argv[i + 1]);
  }
  return fallback;
}

bool waitFor(std::chrono::seconds limit, const std::function<bool()>& cond) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(200ms);
  }
  return cond();
}

// Percent of one core per camera of each part over the window.
Pipeline recordThroughRecorder(const testing::FakeCamera& camera, int cameras, std::chrono::seconds window,
                              const std::string& dir) {
  const std::string bin = MORVANE_BIN_DIR;
  const std::string listen = testing::freeAddress();
  int logFd = ::open((dir + "/nvr.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  auto ctx = base::Context::background().withCancel();
  auto nvr = base::command(ctx, bin + "/nvr",
                           {"-data", dir + "/data", "-listen", listen, "-go2rtc", bin + "/go2rtc", "-web",
                            dir + "/web", "-relay-http", testing::freeAddress(), "-relay-rtsp",
                            testing::freeAddress(), "-relay-webrtc", testing::freeAddress()})
                 .stdoutTo(logFd)
                 .stderrToStdout()
                 .start();
  if (!nvr) die("cannot start nvr: " + nvr.error().message());
  http::Client client;
  auto call = [&](const std::string& method, const std::string& target, const std::string& body) {
    http::ClientRequest req;
    req.method = method;
    req.url = "http://" + listen + target;
    req.body = body;
    if (!body.empty()) req.headers.set("Content-Type", "application/json");
    auto r = client.send(base::Context::background().withTimeout(30s), req);
    return r ? *r : http::ClientResponse{};
  };
  if (!waitFor(60s, [&] { return call("GET", "/healthz", "").status == 200; })) die("nvr did not start");

  for (int i = 0; i < cameras; i++) {
    json body = {{"name", "Camera " + std::to_string(i)}, {"url", camera.url("cam" + std::to_string(i))},
                 {"motion", false}};
    auto r = call("POST", "/api/cameras", body.dump());
    if (r.status != 201) die("camera " + std::to_string(i) + " was refused: " + r.body);
  }
  auto allRecording = [&] {
    json list = json::parse(call("GET", "/api/cameras", "").body, nullptr, false);
    int n = 0;
    for (const json& v : list) n += v["status"].value("state", "") == "recording" ? 1 : 0;
    return n == cameras;
  };
  if (!waitFor(90s, allRecording)) {
    die("not every camera records: " + call("GET", "/api/cameras", "").body + testing::readFile(dir + "/nvr.log"));
  }
  std::this_thread::sleep_for(10s);  // past the first segments

  const Pipeline before = sample(nvr->pid());
  const auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(window);
  const Pipeline after = sample(nvr->pid());
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (!allRecording()) die("a camera stopped recording during the measurement");

  nvr->interrupt();
  (void)nvr->wait();
  ::close(logFd);
  auto part = [&](double Pipeline::*field) {
    return percentPerCamera(after.*field - before.*field, wall, cameras);
  };
  return {part(&Pipeline::nvr), part(&Pipeline::relay), part(&Pipeline::publishers), part(&Pipeline::segmenters)};
}

double recordWithBareSegmenters(const testing::FakeCamera& camera, int cameras, std::chrono::seconds window,
                                const std::string& dir) {
  auto ctx = base::Context::background().withCancel();
  std::vector<base::Process> segmenters;
  for (int i = 0; i < cameras; i++) {
    std::string out = dir + "/bare/cam" + std::to_string(i);
    fs::create_directories(out);
    auto p = base::command(ctx, "ffmpeg",
                           {"-hide_banner", "-loglevel", "error", "-nostdin", "-rtsp_transport", "tcp", "-i",
                            camera.url("cam" + std::to_string(i)), "-map", "0:v:0", "-map", "0:a:0?", "-c", "copy",
                            "-f", "segment", "-segment_time", "4", "-reset_timestamps", "1", "-segment_format",
                            "matroska", out + "/%06d.mkv"})
                 .start();
    if (!p) die("cannot start ffmpeg: " + p.error().message());
    segmenters.push_back(std::move(*p));
  }
  std::this_thread::sleep_for(20s);  // connected and past the first segments
  auto total = [&] {
    double s = 0;
    for (auto& p : segmenters) {
      if (p.exited()) die("a bare segmenter ended");
      s += ownSeconds(p.pid());
    }
    return s;
  };
  const double cpu0 = total();
  const auto t0 = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(window);
  const double cpu1 = total();
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  ctx.cancel();
  for (auto& p : segmenters) (void)p.wait();
  return percentPerCamera(cpu1 - cpu0, wall, cameras);
}

}  // namespace

int main(int argc, char** argv) {
  const int cameras = flagValue(argc, argv, "cameras", 8);
  const auto window = std::chrono::seconds(flagValue(argc, argv, "seconds", 120));
  testing::TempDir tmp;
  const std::string clip = tmp.file("camera.mp4");

  std::fprintf(stderr, "encoding the 1080p test clip...\n");
  if (auto st = testing::encodeClip(clip, {.width = 1920, .height = 1080, .rate = 25, .audio = true}, 20, "4M");
      !st) {
    die("cannot encode the clip: " + st.error().message());
  }
  std::map<std::string, std::string> streams;
  for (int i = 0; i < cameras; i++) streams["cam" + std::to_string(i)] = testing::clipLoop(clip);
  testing::FakeCamera camera(streams);
  if (!camera.ok()) die("the fake cameras did not start");

  std::printf("recording benchmark: %d cameras, 1080p H.264 at about 4 Mbit/s with AAC, %lld s each side\n\n",
              cameras, static_cast<long long>(window.count()));
  std::fprintf(stderr, "recording through the recorder...\n");
  fs::create_directories(tmp.file("recorder"));
  Pipeline recorder = recordThroughRecorder(camera, cameras, window, tmp.file("recorder"));
  std::fprintf(stderr, "recording with bare segmenters...\n");
  double bare = recordWithBareSegmenters(camera, cameras, window, tmp.file("bare"));

  std::printf("CPU percent of one core per camera\n");
  std::printf("  %-42s %8.2f\n", "nvr process alone", recorder.nvr);
  std::printf("  %-42s %8.2f\n", "relay process", recorder.relay);
  std::printf("  %-42s %8.2f\n", "relay's ffmpeg publishers", recorder.publishers);
  std::printf("  %-42s %8.2f\n", "recorder's ffmpeg segmenters", recorder.segmenters);
  std::printf("%-44s %8.2f\n", "pipeline (all of the above)", recorder.total());
  std::printf("%-44s %8.2f\n", "bare ffmpeg -c copy -f segment", bare);
  std::printf("%-44s %8.2f\n", "ratio pipeline / bare", recorder.total() / bare);
  return 0;
}
