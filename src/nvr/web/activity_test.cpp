// The activity log's writers and upkeep against a real database.
#include "nvr/web/activity.h"

#include <gtest/gtest.h>

#include "nvr/core/service_testing.h"
#include "nvr/core/store_testing.h"

namespace morvane::nvr {
namespace {

using testing::ServiceFixture;
using nvr::testing::mustExec;
using nvr::testing::queryInt;
using nvr::testing::queryText;

TEST(SafeLogMessage, RedactsAddressesAndBoundsLength) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"open rtsp://admin:secret@10.0.0.5:554/stream1 failed",
       "open [stream URL redacted] failed"},
      {"HTTP://CAM.local/x?a=1 and Rtsps://h/p\"quoted\"",
       "[stream URL redacted] and [stream URL redacted]\"quoted\""},
      {"<https://a/b>'https://c'", "<[stream URL redacted]>'[stream URL redacted]'"},
      {"rtsp:// alone, ftp://host and rtspx://y stay", "rtsp:// alone, ftp://host and rtspx://y stay"},
      {std::string(1024, 'a'), std::string(1024, 'a')},
      {std::string(2000, 'a'), std::string(1024, 'a') + "…"},
      // Characters, not bytes: 1025 two-byte letters are cut after 1024.
      {[] { std::string s; for (int i = 0; i < 1025; ++i) s += "é"; return s; }(),
       [] { std::string s; for (int i = 0; i < 1024; ++i) s += "é"; return s + "…"; }()},
  };
  for (const Case& c : cases) EXPECT_EQ(safeLogMessage(c.in), c.out) << c.in.substr(0, 60);
}

TEST(Activity, OpenKeyCollectsOccurrencesUntilResolved) {
  ServiceFixture s;
  ASSERT_TRUE(s.ok());
  Store& db = s->database();
  ASSERT_TRUE(s->activity("relay", "error", "Recorder", "", "", "first"));
  const int64_t created = queryInt(db, "SELECT created FROM activity_logs");
  ASSERT_TRUE(s->activity("relay", "info", "Other", "cam", "seg", "second"));
  ASSERT_TRUE(s->activity("relay", "info", "Other", "cam", "seg", "third rtsp://u:p@h/x"));
  EXPECT_EQ(queryInt(db, "SELECT COUNT(*) FROM activity_logs"), 1);
  EXPECT_EQ(queryText(db,
                      "SELECT occurrences||'|'||level||'|'||category||'|'||camera_id||'|'||message||'|'||"
                      "(created=?)||'|'||(last_seen>=created) FROM activity_logs",
                      created),
            "3|error|Recorder||third [stream URL redacted]|1|1");

  s->resolveActivity("relay", "Stream relay recovered.");
  s->resolveActivity("relay", "resolving twice changes nothing");
  ASSERT_TRUE(s->activity("relay", "error", "Recorder", "", "", "again"));
  EXPECT_EQ(queryText(db, "SELECT group_concat(x,',') FROM (SELECT occurrences||':'||resolution x FROM activity_logs ORDER BY id)"),
            "3:Stream relay recovered.,1:");

  // Entries without a key are never merged.
  ASSERT_TRUE(s->activity("", "info", "Recorder", "", "", "Recorder started."));
  ASSERT_TRUE(s->activity("", "info", "Recorder", "", "", "Recorder started."));
  EXPECT_EQ(queryInt(db, "SELECT COUNT(*) FROM activity_logs WHERE event_key=''"), 2);
}

// n entries of one kind, all in one statement.
void insertEntries(Store& db, int n, const std::string& level, int64_t lastSeen, int64_t readAt,
                   const std::string& segment = "") {
  mustExec(db,
           "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<?) "
           "INSERT INTO activity_logs(created,last_seen,level,category,message,segment_id,read_at) "
           "SELECT ?,?,?,'Test','m',?,? FROM n",
           n, lastSeen, lastSeen, level, segment, readAt);
}

TEST(Activity, UpkeepDeletesOldReadEntriesAtMost128AtATime) {
  ServiceFixture s;
  ASSERT_TRUE(s.ok());
  Store& db = s->database();
  const int64_t now = unixMillis(), old = now - 31 * 86400000LL;
  insertEntries(db, 1, "warning", old, old);  // old and read: goes
  insertEntries(db, 199, "info", old, 0);     // old info: goes
  insertEntries(db, 1, "warning", old, 0);    // old but unread: stays
  insertEntries(db, 1, "info", now, 0);       // recent: stays
  s->maintainActivity();
  EXPECT_EQ(queryInt(db, "SELECT COUNT(*) FROM activity_logs"), 202 - 128);
  EXPECT_EQ(queryInt(db, "SELECT MIN(id) FROM activity_logs"), 129) << "oldest first";
  s->maintainActivity();
  EXPECT_EQ(queryText(db, "SELECT group_concat(level,',') FROM (SELECT level FROM activity_logs ORDER BY id)"), "warning,info");
}

TEST(Activity, UpkeepCapsTheLogKeepingUnreadProblemsLongest) {
  ServiceFixture s;
  ASSERT_TRUE(s.ok());
  Store& db = s->database();
  const int64_t now = unixMillis();
  insertEntries(db, 100, "warning", now, 0);  // ids 1..100, unread
  insertEntries(db, 9950, "info", now, 0);    // ids 101..10050
  s->maintainActivity();
  EXPECT_EQ(queryInt(db, "SELECT COUNT(*) FROM activity_logs"), 10000);
  EXPECT_EQ(queryInt(db, "SELECT COUNT(*) FROM activity_logs WHERE level='warning'"), 100);
  EXPECT_EQ(queryInt(db, "SELECT MIN(id) FROM activity_logs WHERE level='info'"), 151);

  insertEntries(db, 300, "info", now, 0);
  s->maintainActivity();
  EXPECT_EQ(queryInt(db, "SELECT COUNT(*) FROM activity_logs"), 10300 - 128);
  s->maintainActivity();
  s->maintainActivity();
  EXPECT_EQ(queryInt(db, "SELECT COUNT(*) FROM activity_logs"), 10000);
  EXPECT_EQ(queryInt(db, "SELECT COUNT(*) FROM activity_logs WHERE level='warning'"), 100);
}

TEST(Activity, UpkeepResolvesEntriesOfRemovedSegments) {
  ServiceFixture s;
  ASSERT_TRUE(s.ok());
  Store& db = s->database();
  Segment seg;
  seg.ID = "kept";
  seg.CameraID = "cam";
  seg.Path = "/x";
  ASSERT_TRUE(db.AddSegment(seg));
  ASSERT_TRUE(s->activity("archive-input-kept", "warning", "Recordings", "cam", "kept", "damaged"));
  ASSERT_TRUE(s->activity("archive-input-gone", "warning", "Recordings", "cam", "gone", "damaged"));
  s->maintainActivity();
  EXPECT_EQ(queryText(db, "SELECT group_concat(x,',') FROM (SELECT segment_id||':'||resolution x FROM activity_logs ORDER BY id)"),
            "kept:,gone:Original recording was removed by cleanup.");
}

}  // namespace
}  // namespace morvane::nvr
