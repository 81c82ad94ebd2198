// motion_helper_bench: what a picture costs in the motion helper.
//
// The same 160 x 90 grey scene (a textured background with sensor noise and
// a moving object) is fed, one picture and one reply at a time as the
// recorder does, to the helper with the mog2 and the knn engine, and to a
// null helper (this program again, replying a fixed line without looking at
// the picture). Printed per engine, as medians of repeated runs after the
// warm-up: the round trip per picture with its ratio against the null
// helper's; the time the helper reports for its own work; and the helper's
// CPU time per picture with its ratio against the CPU time of the built-in
// frame-difference score computed here in process. The CPU figures hold on a
// busy machine, where the wall-clock ones include waiting for a core.
//
// Run from the repository root after building: build/<dir>/bench/motion_helper_bench
#include <limits.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "base/process.h"

using namespace morvane;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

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
std::vector<std::string> scene() {
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> texture(40, 200), noise(-3, 3);
  std::vector<int> base(kPictureBytes);
  for (int& v : base) v = texture(rng);
  std::vector<std::string> pictures;
  for (int i = 0; i < kScene; i++) {
    std::string p(kPictureBytes, '\0');
    for (int j = 0; j < kPictureBytes; j++) p[j] = char(std::clamp(base[j] + noise(rng), 0, 255));
    int ox = (i * 3) % (kWidth - 16), oy = (i * 2) % (kHeight - 16);
    for (int y = oy; y < oy + 16; y++) {
      for (int x = ox; x < ox + 16; x++) p[y * kWidth + x] = char(245);
    }
    pictures.push_back(std::move(p));
  }
  return pictures;
}

struct Figures {
  double roundTripUs = 0;  // per picture, as the recorder sees it
  double reportedUs = 0;   // per picture, as the helper reports it
  double cpuUs = 0;        // per picture, user plus system time of the helper
};

// User plus system CPU time of a process so far, in microseconds.
double cpuUs(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Fields after the command name, which ends with the last ')'; utime and
  // stime are the 14th and 15th.
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && rest >> field; i++) {
    if (i == 14 || i == 15) ticks += std::stod(field);
  }
  return ticks * 1e6 / double(sysconf(_SC_CLK_TCK));
}

double threadCpuUs() {
  timespec ts;
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e6 + ts.tv_nsec / 1e3;
}

// Feeds kWarmUp + kMeasured pictures in lock step and times the measured ones.
Figures drive(const std::string& program, const std::vector<std::string>& args,
              const std::vector<std::string>& pictures, bool null) {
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
      cpuStart = cpuUs(proc->pid());
    }
    const std::string& p = pictures[i % pictures.size()];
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
  f.cpuUs = (cpuUs(proc->pid()) - cpuStart) / kMeasured;  // before it exits
  proc->closeStdin();
  auto st = proc->wait();
  if (!st || !st->success()) die(program + ": did not end cleanly");
  return f;
}

// The recorder's built-in frame-difference score over the whole picture:
// pixels whose change lies more than 18 grey levels from the mean change.
double frameDifference(const std::string& previous, const std::string& current) {
  long sum = 0;
  for (int i = 0; i < kPictureBytes; i++) sum += (unsigned char)current[i] - (unsigned char)previous[i];
  long mean = sum / kPictureBytes;
  int count = 0;
  for (int i = 0; i < kPictureBytes; i++) {
    long d = (unsigned char)current[i] - (unsigned char)previous[i] - mean;
    count += d < -18 || d > 18;
  }
  return 100.0 * count / kPictureBytes;
}

// CPU microseconds per picture of the frame difference.
double frameDifferenceUs(const std::vector<std::string>& pictures) {
  double sink = 0;
  double start = threadCpuUs();
  for (int i = 1; i <= kMeasured; i++) {
    sink += frameDifference(pictures[(i - 1) % pictures.size()], pictures[i % pictures.size()]);
  }
  double us = (threadCpuUs() - start) / kMeasured;
  if (sink < 0) std::puts("");  // keeps the loop from being optimised away
  return us;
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
    const char* name;
    std::string program;
    std::vector<std::string> args;
    bool null;
    std::vector<double> roundTrip, reported, cpu;
  };
  std::vector<Row> rows = {
      {"null helper", self, {}, true, {}, {}, {}},
      {"mog2", helper, {"mog2", "80", "0.15", zones}, false, {}, {}, {}},
      {"knn", helper, {"knn", "80", "0.15", zones}, false, {}, {}, {}},
  };
  std::vector<double> difference;
  // Runs alternate between the helpers so drift in the machine's load
  // touches all of them alike.
  for (int r = 0; r < kRepeats; r++) {
    for (Row& row : rows) {
      Figures f = drive(row.program, row.args, pictures, row.null);
      row.roundTrip.push_back(f.roundTripUs);
      row.reported.push_back(f.reportedUs);
      row.cpu.push_back(f.cpuUs);
    }
    difference.push_back(frameDifferenceUs(pictures));
  }

  double nullTrip = median(rows[0].roundTrip);
  double diffCpu = median(difference);
  std::printf("%d pictures of 160x90 per run after %d warm-up pictures, medians of %d runs\n", kMeasured,
              kWarmUp, kRepeats);
  std::printf("baselines: null helper round trip %.1f us/picture; "
              "frame difference in process %.1f CPU us/picture\n\n",
              nullTrip, diffCpu);
  std::printf("%-6s %14s %8s %16s %14s %14s\n", "engine", "round trip us", "x null", "helper work us", "helper CPU us",
              "x frame diff");
  for (size_t i = 1; i < rows.size(); i++) {
    double trip = median(rows[i].roundTrip), work = median(rows[i].reported), cpu = median(rows[i].cpu);
    std::printf("%-6s %14.1f %8.2f %16.1f %14.1f %14.2f\n", rows[i].name, trip, trip / nullTrip, work, cpu,
                cpu / diffCpu);
  }
  return 0;
}
