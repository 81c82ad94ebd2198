// Recording with the real recorder, relay and ffmpeg on the synthetic camera:
// segments on disk and in the index, recovery of what a killed recorder left
// behind, and recording that waits out a failing index without losing files.
// The index is read and, to make it fail, changed with the sqlite3 program
// while the recorder runs.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <time.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>

#include "support/nvr_process.h"
#include "support/nvr_sql.h"

namespace morvane {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using testing::eventually;
using testing::NvrProcess;
using testing::count;
using testing::sql;

// Splits one sqlite3 output row on '|'; "a||b" gives three fields with an empty middle one, but a
// trailing '|' adds no empty field, and an empty row gives none.
std::vector<std::string> split(const std::string& row) {
  std::vector<std::string> fields;
  std::istringstream in(row);
  for (std::string f; std::getline(in, f, '|');) fields.push_back(f);
  return fields;
}

// Every file under buffer/ by path relative to the data directory.
std::set<std::string> bufferFiles(const std::string& data) {
  // Paths are kept relative to the data directory, e.g. "buffer/demo/<day>/<name>.mkv", so that
  // they compare directly with indexedPaths.
  std::set<std::string> files;
  std::error_code ec;
  // With the error_code overload, a missing buffer directory yields an empty set instead of
  // throwing, and an error during the walk ends the loop early.
  for (fs::recursive_directory_iterator it(data + "/buffer", ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file()) files.insert(fs::path(it->path()).lexically_relative(data).string());
  }
  return files;
}

std::set<std::string> indexedPaths(const std::string& data) {
  std::set<std::string> paths;
  for (const std::string& p : sql(data, "SELECT path FROM segments")) {
    // The index stores absolute paths under the data directory, so relativising them makes them
    // comparable with bufferFiles.
    paths.insert(fs::path(p).lexically_relative(data).string());
  }
  return paths;
}

std::string utcDay(int64_t ms) {
  // Truncates to whole seconds. For example, 86400000 ms becomes 86400 s, which gmtime_r turns
  // into the UTC day 1970-01-02.
  time_t t = ms / 1000;
  struct tm day;
  ::gmtime_r(&t, &day);
  // tm_year counts from 1900 and tm_mon from 0, hence the two adjustments.
  return fmt::format("{:04d}-{:02d}-{:02d}", day.tm_year + 1900, day.tm_mon + 1, day.tm_mday);
}

int64_t segmentRows(const std::string& data) { return count(data, "SELECT COUNT(*) FROM segments"); }

bool hasActivity(const std::string& data, const std::string& condition) {
  // The condition is pasted into the SQL text as it stands, so string values in it must already be
  // quoted SQL literals.
  return count(data, "SELECT COUNT(*) FROM activity_logs WHERE " + condition) > 0;
}

TEST(NvrRecording, SyntheticCameraRecordsAbuttingMatroskaSegments) {
  NvrProcess nvr({"-synthetic"});
  ASSERT_EQ(nvr.waitForStart(), "ready") << nvr.log();
  const std::string data = nvr.data();
  // Two separate waits give the first segment 20 s and then two more segments a further 30 s.
  ASSERT_TRUE(eventually(20s, [&] { return segmentRows(data) >= 1; })) << nvr.log();
  ASSERT_TRUE(eventually(30s, [&] { return segmentRows(data) >= 3; })) << nvr.log();

  auto rows =
      sql(data,
          "SELECT s.id,s.camera_id,s.path,s.start,s.end,s.size,s.retained,m.mode,r.reason FROM segments s "
          "JOIN segment_media m ON m.segment_id=s.id JOIN segment_retention r ON r.segment_id=s.id "
          "ORDER BY s.start");
  ASSERT_GE(rows.size(), 3u);
  // Group 1 is the leading number, used below as the millisecond time that picks the UTC day
  // directory; group 2 is the six-digit run counter.
  const std::regex name(R"((\d+)-[0-9a-f]{8}-(\d{6}))");
  std::string runPrefix;
  int64_t previousEnd = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    auto f = split(rows[i]);
    ASSERT_EQ(f.size(), 9u) << rows[i];
    std::smatch m;
    ASSERT_TRUE(std::regex_match(f[0], m, name)) << f[0];
    // One run: one prefix, counters from 000000, files in the run's start day.
    const std::string prefix = f[0].substr(0, f[0].size() - 7);
    if (i == 0) runPrefix = prefix;
    EXPECT_EQ(prefix, runPrefix);
    // Rows are ordered by start and the run counts from 000000, so the counter must equal the
    // row's position.
    EXPECT_EQ(std::stoi(m[2]), static_cast<int>(i));
    EXPECT_EQ(f[1], "demo");
    EXPECT_EQ(f[2], data + "/buffer/demo/" + utcDay(std::stoll(m[1])) + "/" + f[0] + ".mkv");
    const int64_t start = std::stoll(f[3]), end = std::stoll(f[4]);
    // Each segment lasts 3 to 5 s of wall-clock time.
    EXPECT_GE(end - start, 3000) << rows[i];
    EXPECT_LE(end - start, 5000) << rows[i];
    // Consecutive segments abut; the wall-clock origin moves at most 20 ms
    // per segment.
    if (i > 0) {
      // A segment's start may differ from the previous end by at most 20 ms either way.
      EXPECT_LE(std::abs(start - previousEnd), 20) << rows[i];
    }
    previousEnd = end;
    // The indexed size must equal the file's current size on disk.
    EXPECT_EQ(std::stoll(f[5]), static_cast<int64_t>(fs::file_size(f[2])));
    EXPECT_EQ(f[6], "1");
    EXPECT_EQ(f[7], "continuous");
    EXPECT_EQ(f[8], "continuous");
    // The file's first four bytes must match the header named in the failure message.
    EXPECT_EQ(testing::readFile(f[2]).substr(0, 4), "\x1a\x45\xdf\xa3") << "not Matroska: " << f[2];
  }

  // The API lists what the index holds.
  auto listed = [&](const std::string& route) {
    auto r = nvr.get("/api/cameras/demo/" + route);
    EXPECT_EQ(r.status, 200) << route << ": " << r.body;
    auto j = nlohmann::json::parse(r.body, nullptr, false);
    return j.is_array() ? j : nlohmann::json::array();
  };
  const std::string firstID = split(rows.front())[0];
  const int64_t firstStart = std::stoll(split(rows.front())[3]);
  auto recordings = listed("recordings");
  // At least as many as the SQL rows, because more segments can be indexed between the query and
  // this request.
  EXPECT_GE(recordings.size(), rows.size());
  EXPECT_TRUE(std::ranges::any_of(recordings, [&](const auto& seg) { return seg["id"] == firstID; }));
  auto periods = listed("recording-periods");
  ASSERT_EQ(periods.size(), 1u) << periods.dump();  // one unbroken run
  EXPECT_EQ(periods[0]["segmentId"], firstID);
  EXPECT_EQ(periods[0]["start"], firstStart);
  auto timeline = listed("timeline");
  EXPECT_FALSE(timeline.empty());
  auto cameras = nlohmann::json::parse(nvr.get("/api/cameras").body, nullptr, false);
  ASSERT_TRUE(cameras.is_array() && cameras.size() == 1) << cameras.dump();
  const auto& status = cameras[0]["status"];
  EXPECT_EQ(status["state"], "recording") << status.dump();
  EXPECT_EQ(status["message"], "Original video · no encoding");
  EXPECT_GT(status["recorderPid"].get<int>(), 0);
  // previousEnd now holds the end of the last row read.
  EXPECT_GE(status["lastSegment"].get<int64_t>(), previousEnd);

  // The stream goes away with the relay: the recorder reports the
  // interruption, reconnects once the relay is back, and resolves the entry.
  const int64_t before = segmentRows(data);
  const pid_t relay = nvr.relayPid();
  ASSERT_GT(relay, 0);
  ASSERT_EQ(::kill(relay, SIGKILL), 0);
  ASSERT_TRUE(eventually(20s, [&] {
    return hasActivity(data,
                       "event_key='camera-demo' AND level='warning' AND category='Camera' AND "
                       "message='Stream interrupted; reconnecting automatically'");
  })) << nvr.log();
  ASSERT_TRUE(eventually(40s, [&] {
    return hasActivity(data, "event_key='camera-demo' AND resolution='Camera stream recovered.'") &&
           segmentRows(data) >= before + 2;
  })) << nvr.log();
  // Every camera-demo entry must be resolved, not just the one found above.
  EXPECT_EQ(count(data, "SELECT COUNT(*) FROM activity_logs WHERE event_key='camera-demo' AND resolved_at=0"),
            0);
  EXPECT_EQ(nvr.stop(), 0) << nvr.log();
}

TEST(NvrRecording, FragmentsOfAKilledRecorderAreRecoveredAtTheNextStart) {
  NvrProcess first({"-synthetic"});
  ASSERT_EQ(first.waitForStart(), "ready") << first.log();
  const std::string data = first.data();
  ASSERT_TRUE(eventually(30s, [&] { return segmentRows(data) >= 2; })) << first.log();
  // SIGKILL gives the recorder no chance to finalise the segment it was writing.
  ASSERT_EQ(::kill(first.pid(), SIGKILL), 0);
  // Reaps the killed process before its data directory is reused.
  first.exitCode();
  // The first run's RunID lets the wait below tell the second run's tracker snapshot apart from
  // this one.
  const auto firstRun = startup::Read(data + "/recorder-startup.json");
  ASSERT_TRUE(firstRun);

  // Beside whatever the killed segmenter left, a fragment torn before any
  // media reached the disk.
  auto rows = sql(data, "SELECT path FROM segments ORDER BY start LIMIT 1");
  ASSERT_EQ(rows.size(), 1u);
  // Placed in the same day directory as the first segment and named in the segment pattern, so
  // recovery scans it with the others.
  const std::string torn = fs::path(rows[0]).parent_path().string() + "/1700000000000-0badf00d-000000.mkv";
  // The four header bytes plus " torn" make nine bytes, the size the activity message below
  // reports.
  testing::writeFile(torn, "\x1a\x45\xdf\xa3 torn");
  // Both baselines are taken before the second start, and the stage counts are checked against
  // them.
  const std::set<std::string> files = bufferFiles(data);
  const int64_t indexed = segmentRows(data);

  NvrProcess second({"-synthetic", "-data", data});
  startup::Snapshot snap;
  ASSERT_TRUE(eventually(60s, [&] {
    auto s = startup::Read(data + "/recorder-startup.json");
    // Skips the old snapshot and any snapshot still "starting", keeping the first finished state
    // of the new run.
    if (!s || s->RunID == firstRun->RunID || s->State == "starting") return false;
    snap = *s;
    return true;
  })) << second.log();
  ASSERT_EQ(snap.State, "ready") << second.log();
  auto stage = std::find_if(snap.Stages.begin(), snap.Stages.end(),
                            [](const startup::Stage& s) { return s.Phase == "fragment-recovery"; });
  ASSERT_NE(stage, snap.Stages.end());
  // Every file is scanned, indexed ones are skipped, and the rest are either recovered or set
  // aside. For example, 5 files with 2 indexed need Recovered + Partial = 3.
  EXPECT_EQ(stage->counts.Scanned, static_cast<int64_t>(files.size()));
  EXPECT_EQ(stage->counts.Skipped, indexed);
  EXPECT_GE(stage->counts.Partial, 1);
  EXPECT_EQ(stage->counts.Recovered + stage->counts.Partial, static_cast<int64_t>(files.size()) - indexed);

  // Nothing was deleted: every file is indexed or set aside as ".partial".
  const std::set<std::string> paths = indexedPaths(data);
  for (const std::string& f : files) {
    // A kept file must both still exist and have an index row.
    const bool kept = fs::exists(data + "/" + f) && paths.count(f) == 1;
    const bool setAside = fs::exists(data + "/" + f + ".partial");
    EXPECT_TRUE(kept || setAside) << f;
  }
  EXPECT_TRUE(fs::exists(torn + ".partial"));
  // The set-aside file is also recorded as an artifact row.
  EXPECT_EQ(count(data, "SELECT COUNT(*) FROM artifacts WHERE path='" + torn + ".partial'"), 1);
  EXPECT_TRUE(
      hasActivity(data,
                  "event_key='partial-1700000000000-0badf00d-000000' AND level='warning' AND "
                  "category='Recordings' AND camera_id='demo' AND message='An interrupted recording could "
                  "not be recovered. The partial original was retained for inspection. Fragment: "
                  "1700000000000-0badf00d-000000; observed size: 9 bytes.'"));
  EXPECT_EQ(second.stop(), 0) << second.log();
}

TEST(NvrRecording, AFailingIndexPausesRecordingAndKeepsEveryFile) {
  NvrProcess nvr({"-synthetic"});
  ASSERT_EQ(nvr.waitForStart(), "ready") << nvr.log();
  const std::string data = nvr.data();
  ASSERT_TRUE(eventually(30s, [&] { return segmentRows(data) >= 1; })) << nvr.log();

  // The database refuses every new segment row, as a broken index would.
  sql(data, "CREATE TRIGGER refuse BEFORE INSERT ON segments BEGIN SELECT RAISE(ABORT,'index refused'); END");
  ASSERT_TRUE(eventually(20s, [&] {
    return hasActivity(data,
                       "event_key='camera-demo' AND resolved_at=0 AND message='Recording paused; original "
                       "files kept. Retrying storage. Could not update recording index: index refused'");
  })) << nvr.log();
  // The refused segment and the one ffmpeg was writing stay on disk, waiting.
  const std::set<std::string> waiting = bufferFiles(data);
  std::set<std::string> unindexed;
  // std::set keeps both ranges sorted, as set_difference requires.
  std::ranges::set_difference(waiting, indexedPaths(data), std::inserter(unindexed, unindexed.end()));
  EXPECT_GE(unindexed.size(), 1u);

  // Removing the trigger lets inserts succeed again, so the recorder's retry can index the waiting
  // files.
  sql(data, "DROP TRIGGER refuse");
  ASSERT_TRUE(eventually(40s, [&] {
    auto paths = indexedPaths(data);
    // All files that were waiting must be indexed, and at least one newer segment must be indexed
    // beyond them.
    return std::ranges::includes(paths, waiting) && paths.size() > waiting.size();
  })) << nvr.log();
  for (const std::string& f : waiting) EXPECT_TRUE(fs::exists(data + "/" + f)) << f;
  EXPECT_TRUE(
      hasActivity(data, "event_key='camera-demo' AND message='Storage recovered; restarting recording'"));
  EXPECT_EQ(nvr.stop(), 0) << nvr.log();
}

}  // namespace
}  // namespace morvane
