// Motion detection in the real recorder on its synthetic camera, whose clip
// loops 30 s of a plain picture and 8 s of a moving pattern: events follow the
// pattern, the status shows the pipeline's processes and figures, and in
// motion-only mode footage is kept or left in the buffer by the events, with
// a killed decoder rescuing recent buffers as outage footage. The index is
// read with the sqlite3 program while the recorder runs.
#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "support/nvr_process.h"

namespace morvane {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;
using testing::eventually;
using testing::NvrProcess;

constexpr int64_t kLoopMS = 38000;  // the synthetic clip's length
constexpr int64_t kPreMS = 8000;    // the demo camera's pre- and post-roll
constexpr int64_t kPostMS = 12000;

int64_t nowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The recorder with the synthetic camera and the built motion helper.
class Recorder {
 public:
  Recorder() : nvr_({"-synthetic", "-motion-helper", std::string(MORVANE_BIN_DIR) + "/morvane-motion"}) {
    EXPECT_EQ(nvr_.waitForStart(), "ready") << nvr_.log();
  }

  http::ClientResponse send(const std::string& method, const std::string& target, const json& body = nullptr) {
    return nvr_.send(method, target, body);
  }

  // The demo camera's status as GET /api/cameras shows it.
  json demo() {
    auto list = json::parse(send("GET", "/api/cameras").body, nullptr, false);
    if (list.is_array()) {
      for (const json& v : list) {
        if (v["id"] == "demo") return v["status"];
      }
    }
    return json::object();
  }

  // Rows of query against the recorder's database, fields split on '|'.
  std::vector<std::vector<std::string>> sql(const std::string& query) {
    auto out = base::command(base::Context::background().withTimeout(20s), "sqlite3",
                             {"-batch", "-noheader", "-cmd", ".timeout 10000", nvr_.data() + "/nvr.sqlite", query})
                   .output();
    EXPECT_TRUE(out) << query << ": " << out.error().message();
    std::vector<std::vector<std::string>> rows;
    std::istringstream lines(out ? *out : "");
    for (std::string line; std::getline(lines, line);) {
      std::vector<std::string> fields;
      std::istringstream in(line);
      for (std::string f; std::getline(in, f, '|');) fields.push_back(f);
      rows.push_back(fields);
    }
    return rows;
  }

  NvrProcess& process() { return nvr_; }

 private:
  NvrProcess nvr_;
};

struct Event {
  int64_t start, end;
};

std::vector<Event> events(Recorder& r) {
  std::vector<Event> out;
  for (const auto& row : r.sql("SELECT start,end FROM events WHERE camera_id='demo' ORDER BY start")) {
    out.push_back({std::stoll(row.at(0)), std::stoll(row.at(1))});
  }
  return out;
}

struct Footage {
  std::string id;
  int64_t start, end;
  bool retained;
  std::string reason;
};

std::vector<Footage> footage(Recorder& r) {
  std::vector<Footage> out;
  for (const auto& row : r.sql("SELECT s.id,s.start,s.end,s.retained,r.reason FROM segments s JOIN "
                               "segment_retention r ON r.segment_id=s.id WHERE s.camera_id='demo' ORDER BY s.start")) {
    out.push_back({row.at(0), std::stoll(row.at(1)), std::stoll(row.at(2)), row.at(3) == "1", row.at(4)});
  }
  return out;
}

bool overlapsEvent(const Footage& f, const std::vector<Event>& evs) {
  for (const Event& e : evs) {
    if (f.start <= e.end && f.end >= e.start) return true;
  }
  return false;
}

TEST(NvrMotion, EventsFollowTheMovingPatternAndTheStatusShowsThePipeline) {
  Recorder r;
  ASSERT_TRUE(eventually(60s, [&] { return r.demo().value("motionState", "") == "analyzing"; })) << r.demo();
  json s = r.demo();
  EXPECT_EQ(s["motionSource"], "difference");
  EXPECT_GT(s["motionPid"].get<int>(), 0);
  EXPECT_EQ(s["motionDetectorPid"], 0);  // the frame difference runs in the recorder
  EXPECT_GT(s["motionLastFrame"].get<int64_t>(), nowMillis() - 5000);
  ASSERT_TRUE(eventually(15s, [&] { return r.demo().value("motionFps", 0.0) > 1.0; })) << r.demo();
  EXPECT_LE(r.demo()["motionFps"].get<double>(), 2.5);

  // Two passes of the pattern. An event spans its pre-roll, the moving
  // pattern (8 s) and its post-roll, and the next one starts one loop later:
  // nothing is detected in the 30 s of plain picture between them.
  ASSERT_TRUE(eventually(150s, [&] {
    auto evs = events(r);
    return evs.size() >= 2 && evs[1].end < nowMillis();
  })) << events(r).size();
  auto evs = events(r);
  for (size_t i = 0; i < evs.size(); i++) {
    SCOPED_TRACE(i);
    const int64_t motion = evs[i].end - kPostMS - (evs[i].start + kPreMS);
    if (evs[i].end < nowMillis()) {  // finished: the whole pattern pass is in it
      EXPECT_GE(motion, 5000);
      EXPECT_LE(motion, 10000);
    }
    if (i > 0) {
      EXPECT_NEAR(evs[i].start - evs[i - 1].start, kLoopMS, 3000);
    }
  }

  // The helper engine: its process and the sampled CPU figures appear.
  ASSERT_EQ(r.send("PUT", "/api/cameras/demo", json{{"motionEngine", "mog2"}}).status, 200);
  ASSERT_TRUE(eventually(60s, [&] {
    json st = r.demo();
    return st.value("motionState", "") == "analyzing" && st.value("motionDetectorPid", 0) > 0 &&
           st.value("motionDecodeCpu", 0.0) > 0;
  })) << r.demo();
  s = r.demo();
  EXPECT_EQ(s["motionSource"], "mog2");
  EXPECT_NE(s["motionDetectorPid"], s["motionPid"]);
  EXPECT_NEAR(s["motionCpu"].get<double>(), s["motionDecodeCpu"].get<double>() + s["motionDetectorCpu"].get<double>(),
              0.01);
  EXPECT_EQ(::kill(s["motionDetectorPid"].get<int>(), 0), 0);  // the helper runs
}

TEST(NvrMotion, MotionOnlyRecordingKeepsEventsAndRescuesOutages) {
  Recorder r;
  ASSERT_EQ(r.send("PUT", "/api/cameras/demo", json{{"mode", "motion"}}).status, 200);

  // Wait for a whole event and the footage after it.
  ASSERT_TRUE(eventually(150s, [&] {
    auto evs = events(r);
    if (evs.empty() || evs[0].end > nowMillis()) return false;
    auto f = footage(r);
    return !f.empty() && f.back().start > evs[0].end;
  }));
  auto evs = events(r);
  auto all = footage(r);
  int buffers = 0, kept = 0;
  for (const Footage& f : all) {
    SCOPED_TRACE(f.id + " " + f.reason);
    if (f.reason == "continuous") continue;  // recorded before the mode changed
    if (overlapsEvent(f, evs)) {
      EXPECT_EQ(f.reason, "motion");
      EXPECT_TRUE(f.retained);
      kept++;
    } else if (f.reason == "buffer") {
      EXPECT_FALSE(f.retained);
      buffers++;
    } else {
      EXPECT_EQ(f.reason, "outage");  // detection was starting
      EXPECT_TRUE(f.retained);
    }
  }
  EXPECT_GT(kept, 0);
  EXPECT_GT(buffers, 0);

  // The recordings list shows only what is kept.
  const int64_t now = nowMillis();
  auto listed = json::parse(
      r.send("GET", "/api/cameras/demo/recordings?from=" + std::to_string(now - 3600000) + "&to=" + std::to_string(now))
          .body,
      nullptr, false);
  ASSERT_TRUE(listed.is_array());
  std::set<std::string> ids;
  for (const json& s : listed) ids.insert(s["id"]);
  for (const Footage& f : all) EXPECT_EQ(ids.count(f.id), f.retained ? 1u : 0u) << f.id;

  // Kill the decoder just after a buffer segment was indexed outside any event.
  std::string fresh;
  ASSERT_TRUE(eventually(90s, [&] {
    auto f = footage(r);
    if (f.empty() || f.back().reason != "buffer" || f.back().end < nowMillis() - 2500) return false;
    fresh = f.back().id;
    return true;
  }));
  const auto before = footage(r);
  const int pid = r.demo().value("motionPid", 0);
  const int64_t killed = nowMillis();
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::kill(pid, SIGKILL), 0);

  // Detection recovers on its own, and footage after the recovery is buffer
  // footage again.
  ASSERT_TRUE(eventually(60s, [&] {
    auto f = footage(r);
    return !f.empty() && f.back().start > killed + 4000 && f.back().reason == "buffer";
  }));
  auto entry = r.sql("SELECT message,resolution FROM activity_logs WHERE event_key='motion-demo' ORDER BY id DESC");
  ASSERT_FALSE(entry.empty());
  EXPECT_EQ(entry[0].at(0),
            "Motion analysis was interrupted; retrying automatically. Motion-only footage is retained until "
            "detection recovers.");
  EXPECT_EQ(entry[0].at(1), "Motion detection recovered.");

  // The buffers of the last seconds before the failure were rescued; older
  // ones were not. Footage recorded across the failure was kept.
  evs = events(r);
  std::map<std::string, Footage> after;
  for (const Footage& f : footage(r)) after[f.id] = f;
  for (const Footage& f : before) {
    if (f.reason != "buffer" || !after.count(f.id)) continue;  // maintenance may delete old buffers
    const Footage& now = after[f.id];
    SCOPED_TRACE(f.id);
    if (f.end > killed - 4000) {
      EXPECT_EQ(now.reason, overlapsEvent(now, evs) ? "motion" : "outage");
      EXPECT_TRUE(now.retained);
    } else if (f.end < killed - 5000) {
      EXPECT_NE(now.reason, "outage");
    }
  }
  EXPECT_TRUE(after[fresh].retained);
  for (const auto& [id, f] : after) {
    if (f.start < killed && f.end > killed) {
      SCOPED_TRACE(id);
      EXPECT_TRUE(f.reason == "outage" || f.reason == "motion") << f.reason;
    }
  }
}

}  // namespace
}  // namespace morvane
