// Storage with the real recorder, relay and ffmpeg on the synthetic camera:
// recording stops when storage is full (a tmpfs filled for real, and a quota
// that protected footage alone exceeds) and resumes once space returns, and a
// removed camera stops recording but keeps its footage. The index is read and
// changed with the sqlite3 program while the recorder runs.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/statvfs.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "support/nvr_process.h"
#include "support/nvr_sql.h"
#include "support/tmpfs.h"

namespace morvane {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::eventually;
using testing::NvrProcess;
using testing::count;
using testing::sql;

// The exact text the recorder must report; it is compared word for word with the camera status,
// /api/status and the activity log, so all three must carry the same wording.
const std::string kFull =
    "Recording stopped: storage is full. Cleanup cannot free enough space without deleting protected footage or "
    "the motion buffer. Free space or adjust the storage policy.";

// The synthetic camera's status object; null when it is not listed.
json demoStatus(const NvrProcess& nvr) {
  // Parsing without exceptions turns a failed or empty response into a discarded value, which
  // fails is_array, so the function returns null instead of throwing.
  auto list = json::parse(nvr.get("/api/cameras").body, nullptr, false);
  if (!list.is_array()) return nullptr;
  for (const json& c : list) {
    if (c["id"] == "demo") return c["status"];
  }
  return nullptr;
}

bool inState(const NvrProcess& nvr, const std::string& state) {
  json st = demoStatus(nvr);
  // The is_object check lets a missing camera (null status) count as "not in this state" rather
  // than failing the comparison.
  return st.is_object() && st["state"] == state;
}

// Counts every indexed segment, protected ones included.
int64_t segments(const std::string& data) { return count(data, "SELECT COUNT(*) FROM segments"); }

http::ClientResponse send(const NvrProcess& nvr, const std::string& method, const std::string& target,
                          const std::string& body = "") {
  http::ClientRequest req;
  req.method = method;
  req.url = nvr.url(target);
  req.body = body;
  // The header is set only when there is a body, so the DELETE calls send none.
  if (!body.empty()) req.headers.set("Content-Type", "application/json");
  http::Client client;
  auto r = client.send(base::Context::background().withTimeout(20s), req);
  // A transport failure is recorded as a non-fatal test failure. A default response is then
  // returned, so the caller's status assertion also fails.
  EXPECT_TRUE(r) << method << " " << target << ": " << r.error().message();
  return r ? *r : http::ClientResponse{};
}

// extra is appended raw to the WHERE clause and must start with " AND". kFull is placed inside a
// quoted SQL literal, so it must contain no apostrophe.
int64_t storageFullEntries(const std::string& data, const std::string& extra = "") {
  return count(data, "SELECT COUNT(*) FROM activity_logs WHERE event_key='storage-full' AND level='error' AND "
                     "category='Storage' AND message='" + kFull + "'" + extra);
}

// While storage is full, the recorder, live view and thumbnails all pause.
void expectPaused(const NvrProcess& nvr, const std::string& data) {
  json st = demoStatus(nvr);
  EXPECT_EQ(st["message"], kFull) << st.dump();
  auto status = json::parse(nvr.get("/api/status").body, nullptr, false);
  EXPECT_EQ(status["storageBlocked"], kFull);
  // Any retained segment serves to probe thumbnails. With none retained, the thumbnail check is
  // skipped.
  auto id = sql(data, "SELECT id FROM segments WHERE retained=1 LIMIT 1");
  if (!id.empty()) {
    auto thumb = nvr.get("/api/recordings/" + id[0] + "/thumbnail");
    EXPECT_EQ(thumb.status, 503) << thumb.body;
    EXPECT_EQ(json::parse(thumb.body, nullptr, false)["error"], "Thumbnails paused while storage is full");
  }
  auto live = nvr.get("/api/cameras/demo/live/native/index.m3u8");
  EXPECT_EQ(live.status, 503) << live.body;
}

TEST(NvrStorage, FillingTheDiskStopsRecordingAndFreeingItResumes) {
  // A 400 MiB tmpfs (400 << 20 bytes).
  testing::Tmpfs disk(400 << 20);
  if (!disk.ok()) GTEST_SKIP() << "mounting a tmpfs needs root";
  const std::string data = disk.file("data");
  NvrProcess nvr({"-synthetic", "-data", data});
  // The start-up file is polled under the tmpfs data directory passed with -data, not under
  // nvr.data(), which is why waitForStart is not used.
  ASSERT_TRUE(eventually(60s, [&] {
    auto snap = startup::Read(data + "/recorder-startup.json");
    return snap && snap->State == "ready";
  })) << nvr.log();
  ASSERT_TRUE(eventually(30s, [&] { return inState(nvr, "recording") && segments(data) >= 1; })) << nvr.log();

  // Leave 200 MiB free: under the 256 MiB every pass insists on.
  struct statvfs fs {};
  ASSERT_EQ(::statvfs(data.c_str(), &fs), 0);
  // Free space for unprivileged writers is free blocks times fragment size. Example: with 300 MiB
  // available, the ballast is 100 MiB and leaves 200 MiB.
  const uint64_t available = static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize;
  // Without this guard, the unsigned subtraction below could wrap around.
  ASSERT_GT(available, 200u << 20);
  ASSERT_TRUE(disk.fill("ballast", available - (200u << 20)));

  ASSERT_TRUE(eventually(20s, [&] { return inState(nvr, "storage_full"); })) << demoStatus(nvr).dump();
  expectPaused(nvr, data);
  // resolved_at=0 marks the entry as still open. Exactly one open entry is expected, not one per
  // check.
  EXPECT_EQ(storageFullEntries(data, " AND resolved_at=0"), 1);

  std::filesystem::remove(disk.file("ballast"));
  ASSERT_TRUE(eventually(20s, [&] { return inState(nvr, "recording"); })) << demoStatus(nvr).dump();
  // The count is taken at resume so that a later, larger count proves new segments are being
  // written, not just that the state changed.
  const int64_t resumed = segments(data);
  ASSERT_TRUE(eventually(30s, [&] { return segments(data) > resumed; })) << nvr.log();
  EXPECT_EQ(storageFullEntries(data, " AND resolution='Space is available; recording can resume.'"), 1);
  // Resolving updates the existing entry. Blocking and resuming leave one row in total.
  EXPECT_EQ(storageFullEntries(data), 1);
  EXPECT_EQ(nvr.stop(), 0) << nvr.log();
}

TEST(NvrStorage, QuotaHeldByProtectedFootageStopsRecordingUntilRaised) {
  NvrProcess nvr({"-synthetic"});
  ASSERT_EQ(nvr.waitForStart(), "ready") << nvr.log();
  const std::string data = nvr.data();
  ASSERT_TRUE(eventually(30s, [&] { return inState(nvr, "recording") && segments(data) >= 1; })) << nvr.log();

  // A protected recording of 20 MB, an hour old, alone over a 10 MB quota.
  const std::string path = data + "/buffer/demo/protected.mkv";
  testing::writeFile(path, "");
  // The file has no written data but a size of 20,000,000 bytes, matching the size stored in its
  // index row.
  std::filesystem::resize_file(path, 20000000);
  // The times are in milliseconds: the segment spans 4 s and ended 3,600,000 ms (one hour) ago.
  sql(data, "INSERT INTO segments VALUES('protected','demo','" + path +
                "',strftime('%s','now')*1000-3604000,strftime('%s','now')*1000-3600000,20000000,1,1)");

  // With maxGB 0.01 the quota is 10,000,000 bytes if one GB is 10^9 bytes, so the 20,000,000-byte
  // protected file alone exceeds it.
  auto saved = send(nvr, "PUT", "/api/retention", R"({"days":7,"maxGB":0.01})");
  ASSERT_EQ(saved.status, 200) << saved.body;
  ASSERT_TRUE(eventually(15s, [&] { return inState(nvr, "storage_full"); })) << demoStatus(nvr).dump();
  expectPaused(nvr, data);
  EXPECT_EQ(storageFullEntries(data, " AND resolved_at=0"), 1);
  // Cleanup must not delete protected footage, even while it blocks recording.
  EXPECT_EQ(count(data, "SELECT COUNT(*) FROM segments WHERE id='protected'"), 1);

  saved = send(nvr, "PUT", "/api/retention", R"({"days":7,"maxGB":1})");
  ASSERT_EQ(saved.status, 200) << saved.body;
  // This is checked without polling, so the resolution must already be logged by the time the PUT
  // answers.
  EXPECT_EQ(storageFullEntries(data, " AND resolution='Space is available; recording can resume.'"), 1);
  ASSERT_TRUE(eventually(20s, [&] { return inState(nvr, "recording"); })) << demoStatus(nvr).dump();
  EXPECT_EQ(nvr.stop(), 0) << nvr.log();
}

TEST(NvrStorage, RemovedCameraStopsRecordingAndKeepsItsFootage) {
  NvrProcess nvr({"-synthetic"});
  ASSERT_EQ(nvr.waitForStart(), "ready") << nvr.log();
  const std::string data = nvr.data();
  int recorder = 0;
  ASSERT_TRUE(eventually(30s, [&] {
    json st = demoStatus(nvr);
    if (!st.is_object() || st["state"] != "recording" || segments(data) < 1) return false;
    // The recorder's pid is captured while it is still recording, so its exit can be checked after
    // removal.
    recorder = st["recorderPid"].get<int>();
    return recorder > 0;
  })) << nvr.log();

  auto removed = send(nvr, "DELETE", "/api/cameras/demo");
  ASSERT_EQ(removed.status, 200) << removed.body;
  EXPECT_EQ(json::parse(removed.body, nullptr, false), json({{"removed", true}}));
  // The worker has ended before the answer: its segmenter is gone.
  EXPECT_TRUE(eventually(5s, [&] { return ::kill(recorder, 0) != 0; }));
  EXPECT_TRUE(demoStatus(nvr).is_null());
  const int64_t kept = segments(data);
  EXPECT_GE(kept, 1);
  // The camera row stays, marked removed and with its URL empty, so its footage keeps a camera to
  // belong to.
  EXPECT_EQ(count(data, "SELECT COUNT(*) FROM cameras WHERE id='demo' AND json_extract(config,'$.removed')=1 "
                        "AND COALESCE(json_extract(config,'$.url'),'')=''"),
            1);
  // The relay configuration no longer names the removed stream.
  EXPECT_EQ(testing::readFile(data + "/go2rtc.json").find("\"demo\""), std::string::npos);
  const std::string entry =
      "SELECT COUNT(*) FROM activity_logs WHERE camera_id='demo' AND category='Camera' AND "
      "message='Camera removed. Existing footage kept under its retention settings.'";
  EXPECT_EQ(count(data, entry), 1);

  // A repeated DELETE still answers 200, adds no second log entry and leaves the segments
  // untouched.
  removed = send(nvr, "DELETE", "/api/cameras/demo");
  EXPECT_EQ(removed.status, 200) << removed.body;
  EXPECT_EQ(count(data, entry), 1);
  EXPECT_EQ(segments(data), kept);
  EXPECT_EQ(nvr.stop(), 0) << nvr.log();
}

}  // namespace
}  // namespace morvane
