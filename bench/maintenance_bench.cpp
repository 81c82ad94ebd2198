// Maintenance benchmark: the cost of one maintenance pass on an index of
// 1,000,000 segments (8 cameras, 4-second segments, all retained and within
// the limits) when nothing is due and when 256 expired buffer segments are
// due, next to the bare candidate query the pass is built around, with the
// ratio of each pass to that query, and the share of one core the pass takes
// at its five-second cadence (CPU time per pass / 5 s).
//
// Usage: maintenance_bench [segments [samples]]. Not run by CI.
#include <fmt/format.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <vector>

#include "nvr/core/service.h"
#include "nvr/storage/deletion_rules.h"
#include "support/free_port.h"
#include "support/temp_dir.h"

namespace morvane::nvr {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kCameras = 8;
constexpr int64_t kSegmentMS = 4000;

struct Cost {
  double wallMS;
  double cpuMS;
};

double cpuMS() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

// Median wall and CPU time of samples runs of work; prepare runs untimed
// before each.
Cost measure(int samples, const std::function<void()>& prepare, const std::function<void()>& work) {
  std::vector<double> wall, cpu;
  for (int i = 0; i < samples; ++i) {
    prepare();
    const double c0 = cpuMS();
    const auto t0 = Clock::now();
    work();
    wall.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    cpu.push_back(cpuMS() - c0);
  }
  std::sort(wall.begin(), wall.end());
  std::sort(cpu.begin(), cpu.end());
  return {wall[wall.size() / 2], cpu[cpu.size() / 2]};
}

void fill(Store& store, int64_t segments, int64_t now) {
  Store::Conn c(store);
  auto tx = sqlite::Tx::begin(*c);
  if (!tx) std::abort();
  const int64_t perCamera = segments / kCameras;
  // Newest segment ends a minute ago; the oldest about 3.7 days ago at 1M.
  for (int64_t i = 0; i < segments; ++i) {
    const std::string camera = fmt::format("cam{}", i % kCameras);
    const int64_t end = now - 60000 - (perCamera - i / kCameras) * kSegmentMS;
    const std::string id = fmt::format("{}-{:09d}", camera, i);
    if (!c->exec("INSERT INTO segments VALUES(?,?,?,?,?,1000,0,1)", id, camera, "/nowhere/" + id + ".mkv",
                 end - kSegmentMS, end) ||
        !c->exec("INSERT INTO segment_media(segment_id,mode) VALUES(?,'continuous')", id) ||
        !c->exec("INSERT INTO segment_retention VALUES(?,'continuous')", id)) {
      std::abort();
    }
  }
  if (!tx->commit()) std::abort();
}

// 256 unretained buffer segments that ended an hour ago, past any window.
void addExpiredBuffer(Store& store, int round, int64_t now) {
  Store::Conn c(store);
  auto tx = sqlite::Tx::begin(*c);
  for (int i = 0; i < 256; ++i) {
    const std::string id = fmt::format("buf-{}-{}", round, i);
    const int64_t end = now - 3600000 + i;
    (void)c->exec("INSERT INTO segments VALUES(?,'cam0',?,?,?,1000,0,0)", id, "/nowhere/" + id + ".mkv",
                  end - kSegmentMS, end);
    (void)c->exec("INSERT INTO segment_media(segment_id,mode) VALUES(?,'motion')", id);
  }
  (void)tx->commit();
}

int run(int64_t segments, int samples) {
  morvane::testing::TempDir dir;
  Options opt;
  opt.Data = dir.file("data");
  opt.Web = dir.file("web");
  opt.RelayBinary = "/bin/false";
  opt.RelayHTTP = morvane::testing::freeAddress();
  opt.RelayRTSP = morvane::testing::freeAddress();
  opt.RelayWebRTC = morvane::testing::freeAddress();
  opt.MotionBinary = "/nonexistent/morvane-motion";
  base::Context root = base::Context::background().withCancel();
  auto created = Service::New(root, opt);
  if (!created) {
    fmt::print(stderr, "service: {}\n", created.error().message());
    return 1;
  }
  Service& svc = **created;
  Store& store = svc.database();
  // No size limit, so the index's bytes never put the pass under pressure.
  (void)store.SaveRetention({.Days = 7, .MaxGB = 0, .Forever = false});
  const int64_t now = unixMillis();
  fmt::print("filling the index with {} segments...\n", segments);
  fill(store, segments, now);

  const int64_t bufferCutoff = now - 20 * 1000;
  const int64_t ageCutoff = now - 7 * 86400000LL;
  auto bareQuery = [&] {
    auto rows = recordingFiles(store, retentionCandidatesSQL(), unixMillis(), bufferCutoff, false, false, 7,
                               ageCutoff);
    if (!rows) std::abort();
  };
  svc.maintenance();  // warm the page cache and the statement cache

  const Cost query = measure(samples, [] {}, bareQuery);
  const Cost idle = measure(samples, [] {}, [&] { svc.maintenance(); });
  int round = 0;
  const Cost due = measure(samples, [&] { addExpiredBuffer(store, round++, now); }, [&] { svc.maintenance(); });
  const Cost dueQuery = measure(samples, [&] { addExpiredBuffer(store, round++, now); }, bareQuery);
  svc.maintenance();

  fmt::print("{:<40} {:>10} {:>10} {:>14}\n", "median of " + std::to_string(samples), "wall ms", "cpu ms",
             "x bare query");
  auto line = [](const std::string& name, const Cost& c, const Cost& base) {
    fmt::print("{:<40} {:>10.2f} {:>10.2f} {:>14.1f}\n", name, c.wallMS, c.cpuMS, c.wallMS / base.wallMS);
  };
  line("bare candidate query, nothing due", query, query);
  line("maintenance pass, nothing due", idle, query);
  line("bare candidate query, 256 due", dueQuery, dueQuery);
  line("maintenance pass, 256 deletions", due, dueQuery);
  fmt::print("share of one core at one pass per 5 s: nothing due {:.3f}%, 256 deletions {:.3f}%\n",
             idle.cpuMS / 5000 * 100, due.cpuMS / 5000 * 100);
  root.cancel();
  svc.Close();
  return 0;
}

}  // namespace
}  // namespace morvane::nvr

int main(int argc, char** argv) {
  const int64_t segments = argc > 1 ? std::atoll(argv[1]) : 1000000;
  const int samples = argc > 2 ? std::atoi(argv[2]) : 5;
  return morvane::nvr::run(segments, samples);
}
