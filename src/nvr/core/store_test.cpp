#include "nvr/core/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "nvr/core/store_testing.h"
#include "startup/tracker.h"

namespace morvane::nvr {
namespace {

using namespace std::chrono_literals;
using testing::mustExec;
using testing::mustOpen;
using testing::queryInt;
using testing::queryText;
using testing::TempDir;

// Keeps only the permission bits of st_mode, so file-type bits do not spoil comparisons with 0700
// or 0600; a failed stat records a test failure and yields the masked zero-initialised mode.
mode_t permissions(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Names every table, index and trigger except SQLite's internal ones, sorted by name in the inner
// query and joined with single spaces, so a whole schema check is one string comparison.
std::string schemaNames(Store& store) {
  return queryText(store,
                   "SELECT group_concat(name,' ') FROM (SELECT name FROM sqlite_master WHERE "
                   "name NOT LIKE 'sqlite_%' ORDER BY name)");
}

// Builds, with the bare C API, a database as an older recorder left it: no
// archived_at in activity_logs, no segment_media and no totals table.
void writeOldDatabase(const std::string& path) {
  auto db = sqlite::Db::open(path);
  // An ASSERT in a void helper only returns from this function; the calling test carries on and
  // its later checks fail instead.
  ASSERT_TRUE(db);
  // The two segments hold 100 + 200 = 300 bytes and the artifact 50; OldDatabaseIsMigratedOnce
  // relies on these sizes.
  auto st = (*db)->execBatch(R"sql(
    CREATE TABLE segments(id TEXT PRIMARY KEY, camera_id TEXT NOT NULL, path TEXT NOT NULL,
      start INTEGER NOT NULL, end INTEGER NOT NULL, size INTEGER NOT NULL,
      protected INTEGER NOT NULL DEFAULT 0, retained INTEGER NOT NULL DEFAULT 1);
    CREATE TABLE activity_logs(id INTEGER PRIMARY KEY AUTOINCREMENT,
      event_key TEXT NOT NULL DEFAULT '', created INTEGER NOT NULL, last_seen INTEGER NOT NULL,
      occurrences INTEGER NOT NULL DEFAULT 1, level TEXT NOT NULL, category TEXT NOT NULL,
      message TEXT NOT NULL, camera_id TEXT NOT NULL DEFAULT '',
      segment_id TEXT NOT NULL DEFAULT '', read_at INTEGER NOT NULL DEFAULT 0,
      resolved_at INTEGER NOT NULL DEFAULT 0, resolution TEXT NOT NULL DEFAULT '');
    CREATE TABLE artifacts(path TEXT PRIMARY KEY,
      segment_id TEXT REFERENCES segments(id) ON DELETE CASCADE,
      size INTEGER NOT NULL, created INTEGER NOT NULL);
    INSERT INTO segments VALUES('s1','cam','/b/s1.mkv',0,4000,100,0,1),
                               ('s2','cam','/b/s2.mkv',4000,8000,200,0,1);
    INSERT INTO artifacts VALUES('/c/s1.jpg','s1',50,1);
    INSERT INTO activity_logs(created,last_seen,level,category,message)
      VALUES(1,1,'info','Recordings','old entry');
  )sql");
  ASSERT_TRUE(st) << st.error().message();
}

TEST(Store, FreshDatabase) {
  TempDir dir;
  // The data directory sits two levels below the temporary directory and does not exist yet, so
  // openStore has to create both levels before making the database file.
  std::string data = dir.file("deep/data");
  auto tracker = startup::Start(dir.file("run/recorder-startup.json"));
  auto opened = openStore(data, tracker.get());
  ASSERT_TRUE(opened) << opened.error().message();
  Store& store = **opened;

  EXPECT_EQ(store.path(), data + "/nvr.sqlite");
  EXPECT_EQ(permissions(data), 0700u);
  EXPECT_EQ(permissions(store.path()), 0600u);
  // foreign_keys and busy_timeout are per-connection settings in SQLite, so these checks show what
  // the connection handed out by Store::Conn carries; WAL is the database's journal mode, and the
  // cascades tested below need foreign_keys on.
  EXPECT_EQ(queryText(store, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(queryInt(store, "PRAGMA foreign_keys"), 1);
  EXPECT_EQ(queryInt(store, "PRAGMA busy_timeout"), 5000);
  // Every table, index and trigger in name order; adding or renaming any schema object means
  // updating this string.
  EXPECT_EQ(schemaNames(store),
            "activity_logs activity_open_key activity_unread archive_issues archive_jobs "
            "archives archives_time artifacts artifacts_bytes_delete artifacts_bytes_insert "
            "artifacts_bytes_update artifacts_segment camera_motion_notifications "
            "camera_motion_notifications_camera cameras clip_protections clip_protections_time "
            "cold_archives cold_gc event_segments event_segments_segment events events_time "
            "file_gc file_gc_leases move_jobs recording_files segment_media "
            "segment_media_archive segment_retention segments segments_bytes_delete "
            "segments_bytes_insert segments_bytes_update segments_cleanup segments_time "
            "settings totals");
  // A fresh totals table holds exactly one row, id 1, starting at zero bytes.
  EXPECT_EQ(queryText(store, "SELECT id||','||bytes FROM totals"), "1,0");

  // The stages the tracker recorded while the store opened, in the order they began.
  auto snap = startup::Current(tracker.get());
  std::vector<std::string> phases;
  for (const auto& s : snap.Stages) phases.push_back(s.Phase);
  EXPECT_EQ(phases, (std::vector<std::string>{"dependencies", "database-open", "database-schema",
                                              "database-migrations"}));
  startup::End(tracker.get(), "ready");
}

TEST(Store, OldDatabaseIsMigratedOnce) {
  TempDir dir;
  writeOldDatabase(dir.file("nvr.sqlite"));
  const char* archivedAtColumns =
      "SELECT COUNT(*) FROM pragma_table_info('activity_logs') WHERE name='archived_at'";
  {
    // The first open migrates: archived_at is added with 0 for existing rows, each existing
    // segment gets a segment_media row with an empty mode and no archive, and totals is seeded.
    // The block's end destroys this store before the second open.
    auto store = mustOpen(dir.path());
    ASSERT_TRUE(store);
    EXPECT_EQ(queryInt(*store, archivedAtColumns), 1);
    EXPECT_EQ(queryInt(*store, "SELECT archived_at FROM activity_logs"), 0);
    EXPECT_EQ(queryText(*store, "SELECT group_concat(segment_id||':'||mode||':'||"
                                "coalesce(archive_id,'null'),' ') FROM segment_media"),
              "s1::null s2::null");
    // Seeded from the segments alone (300), not the artifact; the triggers
    // carry artifacts from here on.
    EXPECT_EQ(queryInt(*store, "SELECT bytes FROM totals"), 300);
    // The insert trigger adds the new 7-byte artifact: 300 + 7 = 307.
    ASSERT_TRUE(store->Artifact("/c/s2.jpg", "s2", 7));
    EXPECT_EQ(queryInt(*store, "SELECT bytes FROM totals"), 307);
    // The delete trigger subtracts the pre-existing 50-byte artifact even though the seed never
    // counted it: 307 - 50 = 257.
    mustExec(*store, "DELETE FROM artifacts WHERE path='/c/s1.jpg'");
    EXPECT_EQ(queryInt(*store, "SELECT bytes FROM totals"), 257);
    // A change the second open must leave alone.
    mustExec(*store, "UPDATE segment_media SET mode='motion' WHERE segment_id='s1'");
  }
  // A second open finds nothing left to migrate and disturbs nothing.
  auto store = mustOpen(dir.path());
  ASSERT_TRUE(store);
  EXPECT_EQ(queryInt(*store, archivedAtColumns), 1);
  EXPECT_EQ(queryInt(*store, "SELECT COUNT(*) FROM segment_media"), 2);
  EXPECT_EQ(queryText(*store, "SELECT mode FROM segment_media WHERE segment_id='s1'"), "motion");
  // A fresh seed from the segments would give 300 again, so 257 shows totals was not reseeded.
  EXPECT_EQ(queryInt(*store, "SELECT bytes FROM totals"), 257);
}

TEST(Store, CascadesAndRunningTotal) {
  TempDir dir;
  auto store = mustOpen(dir.path());
  ASSERT_TRUE(store);
  mustExec(*store, "INSERT INTO events VALUES('e1','cam',0,10000,0.5)");
  for (auto [id, start] : {std::pair{"s1", 0}, std::pair{"s2", 4000}}) {
    // Each segment is given a retention reason and a mode; the cascade check further down expects
    // every row that refers to s1 to go with it.
    ASSERT_TRUE(store->AddSegment(Segment{.RetentionReason = "buffer",
                                          .Mode = "motion",
                                          .ID = id,
                                          .CameraID = "cam",
                                          .Path = std::string("/b/") + id + ".mkv",
                                          .Start = start,
                                          .End = start + 4000,
                                          .Size = 1000}));
  }
  ASSERT_TRUE(store->Artifact("/t/s1.jpg", "s1", 30));
  ASSERT_TRUE(store->Artifact("/c/s1-compat.mp4", "s1", 300));
  ASSERT_TRUE(store->Artifact("/t/s2.jpg", "s2", 20));
  mustExec(*store, "INSERT INTO archive_issues VALUES('s1','unreadable',5)");
  // Two segments of 1000 bytes plus artifacts of 30, 300 and 20: 2000 + 350 = 2350; the
  // archive_issues row adds nothing.
  EXPECT_EQ(queryInt(*store, "SELECT bytes FROM totals"), 2350);

  // An artifact recorded again keeps its segment and moves the total by the
  // change in size; so does a segment whose size is rewritten.
  ASSERT_TRUE(store->Artifact("/t/s1.jpg", "", 40));
  // Recording the path again with an empty segment id does not clear its link to s1.
  EXPECT_EQ(queryText(*store, "SELECT segment_id FROM artifacts WHERE path='/t/s1.jpg'"), "s1");
  mustExec(*store, "UPDATE segments SET size=1500 WHERE id='s2'");
  // The artifact going from 30 to 40 adds 10 and s2 going from 1000 to 1500 adds 500: 2350 + 510 =
  // 2860.
  EXPECT_EQ(queryInt(*store, "SELECT bytes FROM totals"), 2860);

  // Deleting s1 must cascade to every table keyed by its segment_id, and the total must lose both
  // s1 and its cascaded artifacts.
  mustExec(*store, "DELETE FROM segments WHERE id='s1'");
  for (const char* table : {"segment_media", "segment_retention", "event_segments", "artifacts",
                            "archive_issues"}) {
    EXPECT_EQ(queryInt(*store, std::string("SELECT COUNT(*) FROM ") + table +
                                   " WHERE segment_id='s1'"),
              0)
        << table;
  }
  EXPECT_EQ(queryInt(*store, "SELECT COUNT(*) FROM segment_media WHERE segment_id='s2'"), 1);
  // Only s2 at 1500 and its 20-byte artifact remain: 1520.
  EXPECT_EQ(queryInt(*store, "SELECT bytes FROM totals"), 1520);
  // The running total must match a sum taken fresh from both tables.
  EXPECT_EQ(queryInt(*store, "SELECT bytes FROM totals"),
            queryInt(*store, "SELECT (SELECT SUM(size) FROM segments)+"
                             "(SELECT SUM(size) FROM artifacts)"));
}

TEST(Store, Retention) {
  struct Case {
    const char* name;
    const char* stored;  // null: no row
    int days;
    double maxGB;
    bool forever;
  };
  // A stored value that cannot be read as expected turns Forever on while Days and MaxGB keep
  // their defaults of 7 and 20; a readable value that lacks some keys keeps the default for each
  // missing one.
  const Case cases[] = {
      {"no row gives the defaults", nullptr, 7, 20, false},
      {"missing keys keep their defaults", R"({"days":3})", 3, 20, false},
      {"a full document", R"({"days":0,"maxGB":0.5,"forever":true})", 0, 0.5, true},
      {"not JSON keeps everything", "{days", 7, 20, true},
      {"a wrongly typed key keeps everything", R"({"days":"3"})", 7, 20, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto store = mustOpen(dir.path());
    ASSERT_TRUE(store);
    // The JSON is bound as a parameter, so its text reaches the row unchanged.
    if (c.stored) mustExec(*store, "INSERT INTO settings VALUES('retention',?)", c.stored);
    nvr::Retention r = store->Retention();
    EXPECT_EQ(r.Days, c.days);
    EXPECT_EQ(r.MaxGB, c.maxGB);
    EXPECT_EQ(r.Forever, c.forever);
  }

  TempDir dir;
  auto store = mustOpen(dir.path());
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->SaveRetention({.Days = 30, .MaxGB = 1.5, .Forever = false}));
  // The second save replaces the first; the stored text is compact JSON with the keys in the order
  // days, maxGB, forever.
  ASSERT_TRUE(store->SaveRetention({.Days = 14, .MaxGB = 2.5, .Forever = true}));
  EXPECT_EQ(queryText(*store, "SELECT value FROM settings WHERE id='retention'"),
            R"({"days":14,"maxGB":2.5,"forever":true})");
  nvr::Retention back = store->Retention();
  EXPECT_EQ(back.Days, 14);
  EXPECT_EQ(back.MaxGB, 2.5);
  EXPECT_TRUE(back.Forever);
}

TEST(Store, CamerasLoadInOrderWithMotionDefaults) {
  TempDir dir;
  auto store = mustOpen(dir.path());
  ASSERT_TRUE(store);
  // Camera b is inserted first, directly, so it owns the first row; the later save of b must
  // update that row rather than append.
  mustExec(*store, "INSERT INTO cameras VALUES('b',?)",
           R"({"id":"b","name":"Yard","url":"rtsp://cam/b","motionMinArea":0,"motionConfirm":0})");
  Camera a;
  a.ID = "a";
  a.Name = "Door";
  // A URL carrying user credentials, to check that the stored row keeps them.
  a.URL = "rtsp://u:p@cam/a";
  a.MotionEngine = "mog2";
  a.MotionMinArea = 1.5;
  a.MotionConfirm = 4;
  ASSERT_TRUE(store->SaveCamera(a));
  Camera b2;
  b2.ID = "b";
  b2.Name = "Yard again";
  b2.MotionEngine = "";
  b2.MotionMinArea = 0;
  b2.MotionConfirm = 0;
  // Saved with its raw zero values: the defaults are filled in on load.
  ASSERT_TRUE(store->SaveCamera(b2));

  // Cameras load in row order, b then a; b's empty engine and zero motion values come back as the
  // defaults difference, 0.15 and 2.
  auto cams = store->Cameras();
  ASSERT_TRUE(cams) << cams.error().message();
  ASSERT_EQ(cams->size(), 2u);
  const Camera& b = (*cams)[0];
  EXPECT_EQ(b.ID, "b") << "an update keeps the row's place";
  EXPECT_EQ(b.Name, "Yard again");
  EXPECT_EQ(b.MotionEngine, "difference");
  EXPECT_EQ(b.MotionMinArea, 0.15);
  EXPECT_EQ(b.MotionConfirm, 2);
  const Camera& loaded = (*cams)[1];
  EXPECT_EQ(loaded.URL, a.URL) << "the stored row keeps the credentials";
  EXPECT_EQ(loaded.MotionEngine, "mog2");
  EXPECT_EQ(loaded.MotionMinArea, 1.5);
  EXPECT_EQ(loaded.MotionConfirm, 4);
  EXPECT_EQ(loaded.Zones, a.Zones);

  // One unreadable row fails the whole load, with an error naming the camera id.
  mustExec(*store, "INSERT INTO cameras VALUES('c','{not json')");
  auto broken = store->Cameras();
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message(), "camera c: invalid JSON");
}

TEST(Store, ConnectionFiguresReachTheTracker) {
  TempDir dir;
  auto tracker = startup::Start(dir.file("recorder-startup.json"));
  auto opened = openStore(dir.file("data"), tracker.get());
  ASSERT_TRUE(opened);
  Store& store = **opened;

  // The waiter's kernel thread id, 0 until the thread has started.
  std::atomic<pid_t> waiter{0};
  std::jthread other;
  {
    // While this test holds the connection, the other thread's Cameras call has to wait for it.
    Store::Conn held(store);
    other = std::jthread([&] {
      waiter = static_cast<pid_t>(::syscall(SYS_gettid));
      (void)store.Cameras();
    });
    // Hold the connection until the other thread is asleep waiting for it.
    auto deadline = std::chrono::steady_clock::now() + 10s;
    // Polls /proc until the waiter's state field reads S (sleeping), so the figures are sampled
    // while it is blocked rather than still starting.
    for (;;) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the waiter never blocked";
      pid_t tid = waiter.load();
      if (tid != 0) {
        std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
        std::string pid, comm, state;
        stat >> pid >> comm >> state;
        if (state == "S") break;
      }
      std::this_thread::sleep_for(1ms);
    }
    startup::Begin(tracker.get(), "authentication");  // publishes the figures
    auto busy = startup::Current(tracker.get()).Database;
    ASSERT_TRUE(busy.has_value());
    // While the test holds the connection, one connection is in use and the unfinished wait is not
    // yet counted.
    EXPECT_EQ(busy->InUse, 1);
    EXPECT_EQ(busy->WaitCount, 0);
  }
  // Leaving the block releases the connection, so the waiter can finish and be joined.
  other.join();
  startup::Begin(tracker.get(), "schedules");
  auto idle = startup::Current(tracker.get()).Database;
  ASSERT_TRUE(idle.has_value());
  EXPECT_EQ(idle->InUse, 0);
  // Once released and idle, the one completed wait is counted; WaitMS is only checked for sign
  // because its size depends on timing.
  EXPECT_EQ(idle->WaitCount, 1);
  EXPECT_GE(idle->WaitMS, 0);
  startup::End(tracker.get(), "ready");
}

TEST(Store, OpenFailsWhenTheDirectoryCannotBeMade) {
  TempDir dir;
  // A regular file stands where a parent directory must go, so creating the data directory fails
  // and openStore returns an error.
  std::ofstream(dir.file("file")) << "x";
  auto store = openStore(dir.file("file/data"), nullptr);
  ASSERT_FALSE(store);
}

TEST(Store, ClosedStoreRefusesWork) {
  TempDir dir;
  auto store = mustOpen(dir.path());
  ASSERT_TRUE(store);
  // After Close, queries fail with ErrorKind::Closed, and Retention, which returns a plain value,
  // falls back to keeping everything.
  ASSERT_TRUE(store->Close());
  auto segs = store->Segments("cam", 0, 1);
  ASSERT_FALSE(segs);
  EXPECT_TRUE(segs.error().is(ErrorKind::Closed));
  EXPECT_TRUE(store->Retention().Forever) << "an unreadable setting keeps everything";
}

}  // namespace
}  // namespace morvane::nvr
