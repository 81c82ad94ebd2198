// motion_helper_bench: what a picture costs in each motion engine.
//
// The same 160 x 90 grey scene (a textured background with sensor noise and
// a moving object) is fed one picture and one reply at a time, as the
// recorder's motion loop does, to:
//   - the helper with the mog2 and the knn engine, once over a bare pipe and
//     once through the recorder's own client (NativeDetector);
//   - a null helper (this program again, replying a fixed line without
//     looking at the picture), over both paths, as the baseline of a round
//     trip;
//   - the built-in frame-difference engine (DifferenceDetector), in process.
// Printed per engine and path, as medians of repeated runs after the warm-up:
// the round trip per picture with its ratio against the null helper's over
// the same path; the time the engine reports for its own work; and the
// engine's CPU time per picture with its ratio against the CPU time of the
// frame-difference engine. The CPU figures hold on a busy machine, where the
// wall-clock ones include waiting for a core.
//
// Run from the repository root after building: build/<dir>/bench/motion_helper_bench
#include <limits.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "proc_cpu.h"
#include "base/process.h"
#include "nvr/motion/motion_detector.h"

using namespace morvane;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Picture = std::vector<uint8_t>;

namespace {

constexpr int kWidth = 160, kHeight = 90, kPictureBytes = kWidth * kHeight;
constexpr int kScene = 240;      // distinct pictures: two minutes at two per second
constexpr int kWarmUp = 21;      // pictures before the helper's replies are ready
constexpr int kMeasured = 2000;  // pictures timed per run
constexpr int kRepeats = 3;
constexpr char kNullRole[] = "MORVANE_MOTION_BENCH_NULL";

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "motion_helper_bench: %s\n", what.c_str());
  std::exit(1);
}

// As the null helper: read whole pictures, answer each with a fixed line.
[[maybe_unused]] const int nullRole = [] {
  if (std::getenv(kNullRole) == nullptr) return 0;
  static const char kReply[] = "0 0 1 0 0 0 0 0\n";
  if (::write(1, "morvane-motion-v1 null\n", 23) != 23) std::_Exit(1);
  std::vector<char> picture(kPictureBytes);
  for (;;) {
    size_t got = 0;
    while (got < picture.size()) {
      ssize_t n = ::read(0, picture.data() + got, picture.size() - got);
      if (n <= 0) std::_Exit(got == 0 ? 0 : 2);
      got += n;
    }
    if (::write(1, kReply, sizeof kReply - 1) != sizeof kReply - 1) std::_Exit(1);
  }
}();

// A fixed texture, noise of a few grey levels per picture, and a 16 x 16
// object crossing the picture diagonally.
std::vector<Picture> scene() {
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> texture(40, 200), noise(-3, 3);
  std::vector<int> base(kPictureBytes);
  for (int& v : base) v = texture(rng);
  std::vector<Picture> pictures;
  for (int i = 0; i < kScene; i++) {
    Picture p(kPictureBytes);
    for (int j = 0; j < kPictureBytes; j++) p[j] = uint8_t(std::clamp(base[j] + noise(rng), 0, 255));
    int ox = (i * 3) % (kWidth - 16), oy = (i * 2) % (kHeight - 16);
    for (int y = oy; y < oy + 16; y++) {
      for (int x = ox; x < ox + 16; x++) p[y * kWidth + x] = 245;
    }
    pictures.push_back(std::move(p));
  }
  return pictures;
}

struct Figures {
  double roundTripUs = 0;  // per picture, as the recorder sees it
  double reportedUs = 0;   // per picture, as the engine reports it
  double cpuUs = 0;        // per picture, user plus system time of the engine
};
double threadCpuUs() {
  timespec ts;
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e6 + ts.tv_nsec / 1e3;
}

// Feeds kWarmUp + kMeasured pictures to a helper over a bare pipe, in lock
// step, and times the measured ones.
Figures driveRaw(const std::string& program, const std::vector<std::string>& args,
                 const std::vector<Picture>& pictures, bool null) {
  base::Command cmd = base::command(base::Context::background(), program, args);
  if (null) cmd.env(kNullRole, "1");
  auto proc = cmd.stdinPipe().stdoutPipe(256).start();
  if (!proc) die(proc.error().message());
  std::string line;
  if (!proc->readLine(&line).value_or(false) || !line.starts_with("morvane-motion-v1 ")) {
    die(program + ": no handshake");
  }
  Figures f;
  Clock::time_point start;
  double cpuStart = 0;
  long reported = 0;
  for (int i = 0; i < kWarmUp + kMeasured; i++) {
    if (i == kWarmUp) {
      start = Clock::now();
      cpuStart = morvane::bench::processCPUSeconds(proc->pid()) * 1e6;
    }
    const Picture& p = pictures[i % pictures.size()];
    if (::write(proc->stdinFd(), p.data(), p.size()) != ssize_t(p.size())) die(program + ": write failed");
    if (!proc->readLine(&line).value_or(false)) die(program + ": no reply");
    if (i >= kWarmUp) {
      std::istringstream words(line);
      double score;
      int active, ready;
      long us;
      if (!(words >> score >> active >> ready >> us)) die(program + ": bad reply " + line);
      reported += us;
    }
  }
  f.roundTripUs = std::chrono::duration<double, std::micro>(Clock::now() - start).count() / kMeasured;
  f.reportedUs = double(reported) / kMeasured;
  f.cpuUs = (morvane::bench::processCPUSeconds(proc->pid()) * 1e6 - cpuStart) / kMeasured;  // before it exits
  proc->closeStdin();
  auto st = proc->wait();
  if (!st || !st->success()) die(program + ": did not end cleanly");
  return f;
}

// The same through the recorder's detector interface. An engine without a
// process of its own (the frame difference) is charged this thread's CPU.
Figures driveDetector(const std::string& helper, const std::string& engine, const std::vector<Picture>& pictures,
                      bool null) {
  nvr::Camera camera;
  camera.MotionEngine = engine;
  camera.Sensitivity = 80;
  if (null) ::setenv(kNullRole, "1", 1);  // inherited by the helper started now
  auto d = nvr::newMotionDetector(base::Context::background(), helper, camera);
  ::unsetenv(kNullRole);
  if (!d) die(engine + ": " + d.error().message());
  const pid_t pid = (*d)->PID();
  auto cpuNow = [pid] { return pid > 0 ? morvane::bench::processCPUSeconds(pid) * 1e6 : threadCpuUs(); };
  Figures f;
  Clock::time_point start;
  double cpuStart = 0, reportedMs = 0;
  for (int i = 0; i < kWarmUp + kMeasured; i++) {
    if (i == kWarmUp) {
      start = Clock::now();
      cpuStart = cpuNow();
    }
    auto s = (*d)->Step(pictures[i % pictures.size()]);
    if (!s) die(engine + ": " + s.error().message());
    if (i >= kWarmUp) reportedMs += s->ProcessMS;
  }
  f.roundTripUs = std::chrono::duration<double, std::micro>(Clock::now() - start).count() / kMeasured;
  f.reportedUs = reportedMs * 1000 / kMeasured;
  f.cpuUs = (cpuNow() - cpuStart) / kMeasured;
  (*d)->Close();
  return f;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  char self[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) die("cannot find this program");
  self[n] = '\0';
  const std::string helper = std::string(MORVANE_BIN_DIR) + "/morvane-motion";
  const std::string zones(48, '1');
  const auto pictures = scene();

  struct Row {
    const char* engine;
    const char* path;
    std::function<Figures()> run;
    std::vector<double> roundTrip, reported, cpu;
  };
  std::vector<Row> rows;
  for (const char* engine : {"null", "mog2", "knn"}) {
    const bool null = std::string(engine) == "null";
    const std::string program = null ? self : helper;
    const std::string name = null ? "mog2" : engine;  // the null helper ignores its arguments
    rows.push_back({engine, "pipe", [=, &pictures] {
                      return driveRaw(program, {name, "80", "0.15", zones}, pictures, null);
                    }});
    rows.push_back({engine, "client", [=, &pictures] { return driveDetector(program, name, pictures, null); }});
  }
  rows.push_back({"difference", "in process", [&] { return driveDetector("", "difference", pictures, false); }});

  // Runs alternate between the engines so drift in the machine's load
  // touches all of them alike.
  for (int r = 0; r < kRepeats; r++) {
    for (Row& row : rows) {
      Figures f = row.run();
      row.roundTrip.push_back(f.roundTripUs);
      row.reported.push_back(f.reportedUs);
      row.cpu.push_back(f.cpuUs);
    }
  }

  const double nullPipe = median(rows[0].roundTrip), nullClient = median(rows[1].roundTrip);
  const double diffCpu = median(rows.back().cpu);
  std::printf("%d pictures of 160x90 per run after %d warm-up pictures, medians of %d runs\n", kMeasured, kWarmUp,
              kRepeats);
  std::printf("pipe: written and read directly; client: through the recorder's NativeDetector\n");
  std::printf("baselines: null helper round trip %.1f us (pipe), %.1f us (client) per picture; "
              "frame-difference engine %.1f CPU us per picture\n\n",
              nullPipe, nullClient, diffCpu);
  std::printf("%-10s %-10s %14s %8s %15s %14s %14s\n", "engine", "path", "round trip us", "x null", "engine work us",
              "engine CPU us", "x difference");
  for (const Row& row : rows) {
    double trip = median(row.roundTrip), work = median(row.reported), cpu = median(row.cpu);
    bool inProcess = std::string(row.path) == "in process";
    char vsNull[32] = "-";
    if (!inProcess) std::snprintf(vsNull, sizeof vsNull, "%.2f", trip / (row.path[0] == 'p' ? nullPipe : nullClient));
    std::printf("%-10s %-10s %14.1f %8s %15.1f %14.1f %14.2f\n", row.engine, row.path, trip, vsNull, work, cpu,
                cpu / diffCpu);
  }
  return 0;
}
