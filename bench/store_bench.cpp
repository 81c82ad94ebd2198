// Store benchmark: builds recording indexes of two sizes (by default 100,000
// and 1,000,000 segments: 8 cameras over 30 days, recorded in one-minute runs
// of 4-second segments, with motion events, buffer footage and protections),
// then measures the index range queries over 24-hour and 7-day windows, prints
// p50/p99 at both sizes with the ratio of the large figure to the small one,
// the query plan of each statement, and AddSegment throughput.
//
// The range queries must be carried by the time indexes: the ratio of the raw
// figures follows the number of segments inside the window (10x denser at the
// large size), so the cost per segment in the window is printed as well and
// should stay near 1.
//
// Usage: store_bench [small large [samples]]. Not run by CI.
#include <fmt/format.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "nvr/core/index_sql.h"
#include "nvr/core/store.h"

namespace morvane::nvr {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kCameras = 8;
constexpr int64_t kSegmentMS = 4000;
constexpr int kRunSegments = 15;  // one minute of recording per motion run
constexpr int64_t kDayMS = 86'400'000;
constexpr int64_t kT0 = 1'704'067'200'000;  // 2024-01-01T00:00:00Z
constexpr int64_t kSpanMS = 30 * kDayMS;

std::string cameraID(int i) { return fmt::format("cafe0000000000000000000{}", i); }

template <class T>
void check(const morvane::Result<T>& r, const char* what) {
  if (!r) {
    std::fprintf(stderr, "%s: %s\n", what, r.error().message().c_str());
    std::exit(1);
  }
}

double millisSince(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// ---- building ----

struct Built {
  int64_t segments = 0;
  int64_t events = 0;
  int64_t protections = 0;
  double seconds = 0;
};

// Fills the index with raw statements in large transactions (the per-segment
// AddSegment path is measured separately). Cameras 0-3 record in motion mode:
// each run has an event over its middle, the segments outside it are
// unretained buffer footage. Cameras 4-7 record continuously and carry an
// event in three runs of ten. Every 50th run is protected by the user, every
// 200th has a temporary hold.
Built build(Store& store, int64_t target) {
  Built b;
  auto began = Clock::now();
  const int64_t runs = target / kCameras / kRunSegments;
  const int64_t spacing = kSpanMS / runs;
  std::mt19937_64 rng(42);

  Store::Conn c(store);
  check(c->exec("PRAGMA synchronous=OFF"), "synchronous");
  std::optional<sqlite::Tx> tx;
  auto beginTx = [&] {
    auto t = sqlite::Tx::begin(*c);
    check(t, "begin");
    tx.emplace(std::move(*t));
  };
  beginTx();
  int64_t inTx = 0;

  for (int cam = 0; cam < kCameras; ++cam) {
    const std::string camID = cameraID(cam);
    const bool motionMode = cam < 4;
    for (int64_t r = 0; r < runs; ++r) {
      const int64_t runStart =
          kT0 + r * spacing +
          static_cast<int64_t>(rng() % static_cast<uint64_t>(spacing - kRunSegments * 5000));
      const bool hasEvent = motionMode || rng() % 10 < 3;
      const int64_t evStart = runStart + 3 * kSegmentMS + 500;
      const int64_t evEnd = runStart + 11 * kSegmentMS + 1500;
      const std::string evID = fmt::format("ev{}-{}", cam, r);
      const bool userProtected = r % 50 == 7;
      if (hasEvent) {
        check(c->exec("INSERT INTO events VALUES(?,?,?,?,?)", evID, camID, evStart, evEnd,
                      static_cast<double>(rng() % 1000) / 10),
              "event");
        ++b.events;
      }
      const int64_t runEnd = runStart + kRunSegments * kSegmentMS + 700;
      if (userProtected || r % 200 == 13) {
        check(c->exec("INSERT INTO clip_protections VALUES(?,?,?,?,?,?)",
                      fmt::format("pr{}-{}", cam, r), camID, runStart, runEnd, "",
                      userProtected ? 0 : kT0 + kSpanMS + kDayMS),
              "protection");
        ++b.protections;
      }
      int64_t t = runStart;
      for (int k = 0; k < kRunSegments; ++k) {
        const int64_t end = t + kSegmentMS;
        const bool inEvent = hasEvent && evStart <= end && evEnd >= t;
        const char* reason = motionMode ? (inEvent ? "motion" : "buffer") : "continuous";
        const bool retained = !motionMode || inEvent || userProtected;
        const std::string id = fmt::format("{}-{}", camID.substr(20), t);
        check(c->exec("INSERT INTO segments VALUES(?,?,?,?,?,?,?,?)", id, camID,
                      fmt::format("/app/data/buffer/{}/{}.mkv", camID, id), t, end,
                      400'000 + static_cast<int64_t>(rng() % 200'000), userProtected, retained),
              "segment");
        check(c->exec("INSERT INTO segment_media(segment_id,mode) VALUES(?,?)", id,
                      motionMode ? "motion" : "continuous"),
              "segment_media");
        check(c->exec("INSERT INTO segment_retention VALUES(?,?)", id, reason), "retention");
        if (inEvent) check(c->exec("INSERT INTO event_segments VALUES(?,?)", evID, id), "link");
        ++b.segments;
        t = end + (k == 7 ? 700 : 0);  // one short gap that still joins the period
        if (++inTx == 50'000) {
          check(tx->commit(), "commit");
          beginTx();
          inTx = 0;
        }
      }
    }
  }
  check(tx->commit(), "commit");
  // Back to the connection's normal durability for the AddSegment figures.
  check(c->exec("PRAGMA synchronous=FULL"), "synchronous");
  check(c->exec("PRAGMA wal_checkpoint(TRUNCATE)"), "checkpoint");
  b.seconds = millisSince(began) / 1000;
  return b;
}

// ---- measuring ----

struct Sample {
  int camera;
  int64_t from, to;
};

struct Figure {
  double p50 = 0, p99 = 0;  // milliseconds
  double rows = 0;          // mean rows returned
  double inWindow = 0;      // mean kept segments of the camera inside the window
};

std::vector<Sample> samples(int64_t window, int count) {
  std::mt19937_64 rng(7);  // the same windows at both sizes
  std::vector<Sample> out;
  for (int i = 0; i < count; ++i) {
    int64_t to = kT0 + 7 * kDayMS +
                 static_cast<int64_t>(rng() % static_cast<uint64_t>(kSpanMS - 7 * kDayMS));
    out.push_back({i % kCameras, to - window, to});
  }
  return out;
}

int64_t keptInWindow(Store& store, const Sample& s) {
  Store::Conn c(store);
  auto st = c->prepare(
      "SELECT COUNT(*) FROM segments WHERE camera_id=? AND retained=1 AND end>=? AND start<=?");
  check(st, "count");
  st->bindAll(cameraID(s.camera), s.from, s.to);
  (void)st->step();
  return st->int64(0);
}

using Query = std::function<size_t(Store&, const Sample&)>;

template <class T>
size_t rowsOf(Result<std::vector<T>> r, const char* what) {
  check(r, what);
  return r->size();
}

const std::vector<std::pair<std::string, Query>>& queries() {
  static const std::vector<std::pair<std::string, Query>> q = {
      {"Segments",
       [](Store& s, const Sample& w) {
         return rowsOf(s.Segments(cameraID(w.camera), w.from, w.to), "Segments");
       }},
      {"Timeline",
       [](Store& s, const Sample& w) {
         return rowsOf(s.Timeline(cameraID(w.camera), w.from, w.to), "Timeline");
       }},
      {"RecordingPeriods",
       [](Store& s, const Sample& w) {
         return rowsOf(s.RecordingPeriods(cameraID(w.camera), w.from, w.to), "RecordingPeriods");
       }},
      {"Events",
       [](Store& s, const Sample& w) {
         return rowsOf(s.Events(cameraID(w.camera), w.from, w.to), "Events");
       }},
  };
  return q;
}

Figure measure(Store& store, const Query& q, const std::vector<Sample>& ws, double inWindow) {
  for (int i = 0; i < 3; ++i) q(store, ws[i]);  // warm the statement cache and page cache
  std::vector<double> ms;
  Figure f;
  for (const Sample& w : ws) {
    auto began = Clock::now();
    f.rows += static_cast<double>(q(store, w));
    ms.push_back(millisSince(began));
  }
  f.inWindow = inWindow;
  std::sort(ms.begin(), ms.end());
  f.p50 = ms[ms.size() / 2];
  f.p99 = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  f.rows /= static_cast<double>(ws.size());
  return f;
}

// AddSegment through the Store with the connection's normal durability: each
// call is its own committed transaction. Half of the new segments overlap an
// event, so the link and promotion statements do real work.
double addSegmentRate(Store& store, int count) {
  const int64_t base = kT0 + kSpanMS + kDayMS;
  for (int cam = 0; cam < kCameras; ++cam) {
    Store::Conn c(store);
    check(c->exec("INSERT INTO events VALUES(?,?,?,?,?)", fmt::format("bench-ev{}", cam),
                  cameraID(cam), base, base + int64_t{count} * kSegmentMS / 2, 50.0),
          "event");
  }
  auto began = Clock::now();
  for (int i = 0; i < count; ++i) {
    int cam = i % kCameras;
    int64_t start = base + int64_t{i / kCameras} * kSegmentMS;
    check(store.AddSegment(Segment{.RetentionReason = cam < 4 ? "buffer" : "continuous",
                                   .Mode = cam < 4 ? "motion" : "continuous",
                                   .ID = fmt::format("new{}-{}", cam, start),
                                   .CameraID = cameraID(cam),
                                   .Path = fmt::format("/app/data/buffer/x/new{}.mkv", i),
                                   .Start = start,
                                   .End = start + kSegmentMS,
                                   .Size = 500'000,
                                   .Retained = cam >= 4}),
          "AddSegment");
  }
  return count / (millisSince(began) / 1000);
}

void printPlan(Store& store, const char* name, const char* sqlText, const Sample& w) {
  Store::Conn c(store);
  auto st = c->prepare(std::string("EXPLAIN QUERY PLAN ") + sqlText);
  check(st, "explain");
  if (std::string(name) == "Timeline") {
    st->bindAll(cameraID(w.camera), w.from, w.to, int64_t{288000});
  } else {
    st->bindAll(cameraID(w.camera), w.from, w.to);
  }
  std::printf("\n%s\n", name);
  std::map<int64_t, int> depth;
  for (;;) {
    auto row = st->step();
    check(row, "explain step");
    if (!*row) break;
    int d = depth.count(st->int64(1)) ? depth[st->int64(1)] + 1 : 1;
    depth[st->int64(0)] = d;
    std::printf("%*s%s\n", 2 * d, "", st->text(3).c_str());
  }
}

struct SizeResult {
  Built built;
  std::map<std::string, Figure> figures;  // key: query + " " + window
  double addRate = 0;
};

const std::vector<std::pair<std::string, int64_t>> kWindows = {{"24h", kDayMS},
                                                               {"7d", 7 * kDayMS}};

SizeResult runSize(const std::string& dir, int64_t target, int sampleCount, bool explain) {
  auto opened = openStore(dir, nullptr);
  check(opened, "openStore");
  Store& store = **opened;
  SizeResult r;
  r.built = build(store, target);
  std::printf("\n== %lld segments, %lld events, %lld protections; built in %.1f s\n",
              static_cast<long long>(r.built.segments), static_cast<long long>(r.built.events),
              static_cast<long long>(r.built.protections), r.built.seconds);
  std::printf("%-17s %-6s %9s %9s %9s %12s\n", "query", "window", "p50 ms", "p99 ms", "rows",
              "in window");
  for (const auto& [wname, window] : kWindows) {
    auto ws = samples(window, sampleCount);
    double inWindow = 0;
    for (const Sample& w : ws) inWindow += static_cast<double>(keptInWindow(store, w));
    inWindow /= static_cast<double>(ws.size());
    for (const auto& [qname, q] : queries()) {
      Figure f = measure(store, q, ws, inWindow);
      r.figures[qname + " " + wname] = f;
      std::printf("%-17s %-6s %9.3f %9.3f %9.1f %12.1f\n", qname.c_str(), wname.c_str(), f.p50,
                  f.p99, f.rows, f.inWindow);
      std::fflush(stdout);
    }
  }
  if (explain) {
    std::printf("\n== EXPLAIN QUERY PLAN (7-day window)\n");
    Sample w = samples(7 * kDayMS, 1)[0];
    printPlan(store, "Segments", sql::kSegments, w);
    printPlan(store, "Timeline", sql::kTimeline, w);
    printPlan(store, "RecordingPeriods", sql::kRecordingPeriods, w);
    printPlan(store, "Events", sql::kEvents, w);
  }
  r.addRate = addSegmentRate(store, 2000);
  std::printf("\nAddSegment: %.0f rows/s\n", r.addRate);
  return r;
}

}  // namespace
}  // namespace morvane::nvr

int main(int argc, char** argv) {
  using namespace morvane::nvr;
  int64_t small = argc > 1 ? std::atoll(argv[1]) : 100'000;
  int64_t large = argc > 2 ? std::atoll(argv[2]) : 1'000'000;
  int sampleCount = argc > 3 ? std::atoi(argv[3]) : 200;

  std::string tmpl = (std::filesystem::temp_directory_path() / "store-bench-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) return 1;
  const std::string root = tmpl;

  SizeResult a = runSize(root + "/small", small, sampleCount, false);
  SizeResult b = runSize(root + "/large", large, sampleCount, true);

  std::printf("\n== ratio %lld / %lld segments (large figure over small figure)\n",
              static_cast<long long>(b.built.segments), static_cast<long long>(a.built.segments));
  std::printf("%-17s %-6s %9s %9s %14s %20s\n", "query", "window", "p50", "p99", "in-window",
              "p50 per in-window");
  for (const auto& [key, fa] : a.figures) {
    const Figure& fb = b.figures[key];
    std::string q = key.substr(0, key.find(' ')), w = key.substr(key.find(' ') + 1);
    double perRow = (fb.p50 / std::max(fb.inWindow, 1.0)) / (fa.p50 / std::max(fa.inWindow, 1.0));
    std::printf("%-17s %-6s %9.2f %9.2f %14.2f %20.2f\n", q.c_str(), w.c_str(), fb.p50 / fa.p50,
                fb.p99 / fa.p99, fb.inWindow / std::max(fa.inWindow, 1.0), perRow);
  }
  std::printf("AddSegment rows/s: %.0f vs %.0f, ratio %.2f\n", b.addRate, a.addRate,
              b.addRate / a.addRate);

  std::filesystem::remove_all(root);
  return 0;
}
