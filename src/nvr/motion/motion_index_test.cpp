// Motion events and buffer rescue on a real database: event writes that open,
// extend and link, and the rescue of recent buffer footage when detection
// fails.
#include <gtest/gtest.h>

#include "nvr/core/service_testing.h"
#include "nvr/core/store_testing.h"

namespace morvane::nvr {
namespace {

using testing::mustExec;
using testing::queryInt;
using testing::queryText;

// Segments with any reason other than "continuous" get Mode "motion". Only "buffer" segments start
// unretained, which is what the rescue and linking tests turn over.
Segment seg(const std::string& camera, const std::string& id, int64_t start, int64_t end, const std::string& reason) {
  return Segment{.RetentionReason = reason,
                 .Mode = reason == "continuous" ? "continuous" : "motion",
                 .ID = id,
                 .CameraID = camera,
                 .Path = "/data/buffer/" + camera + "/" + id + ".mkv",
                 .Start = start,
                 .End = end,
                 .Size = 100,
                 .Retained = reason != "buffer"};
}

// Each test reads the tables directly to see what Store and Service wrote.
class MotionIndexTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(service_.ok()); }
  Store& store() { return service_->database(); }
  void add(const Segment& s) {
    auto st = store().AddSegment(s);
    ASSERT_TRUE(st) << s.ID << ": " << st.error().message();
  }
  std::string reason(const std::string& id) {
    return queryText(store(), "SELECT reason FROM segment_retention WHERE segment_id=?", id);
  }
  int64_t retained(const std::string& id) { return queryInt(store(), "SELECT retained FROM segments WHERE id=?", id); }
  int64_t linked(const std::string& event, const std::string& segment) {
    return queryInt(store(), "SELECT count(*) FROM event_segments WHERE event_id=? AND segment_id=?", event, segment);
  }

  testing::ServiceFixture service_;
};

TEST_F(MotionIndexTest, EventWriteOpensExtendsAndLinks) {
  add(seg("cam", "before", 0, 3999, "buffer"));
  // The event covers 4000 to 10000. "touching" starts exactly at 10000 and is still linked, so the
  // end is inclusive. "before" ends at 3999, one ms short of the start, and is left out.
  add(seg("cam", "touching", 10000, 14000, "buffer"));  // starts at the event's end
  add(seg("cam", "outage", 6000, 10000, "outage"));
  add(seg("cam", "continuous", 4000, 6000, "continuous"));
  add(seg("other", "elsewhere", 5000, 9000, "buffer"));  // another camera's footage
  // Two protections belong to event "ev" with ends 5000 and 90000. The third has no event and must
  // stay as it is.
  mustExec(store(), "INSERT INTO clip_protections VALUES('short','cam',4000,5000,'ev',0)");
  mustExec(store(), "INSERT INTO clip_protections VALUES('long','cam',4000,90000,'ev',0)");
  mustExec(store(), "INSERT INTO clip_protections VALUES('unrelated','cam',4000,5000,'',0)");

  ASSERT_TRUE(store().MotionEvent("ev", "cam", 4000, 10000, "", 7.5));
  EXPECT_EQ(linked("ev", "before"), 0);
  EXPECT_EQ(retained("before"), 0);
  EXPECT_EQ(reason("before"), "buffer");
  for (const char* id : {"touching", "outage", "continuous"}) {
    EXPECT_EQ(linked("ev", id), 1) << id;
    EXPECT_EQ(retained(id), 1) << id;
  }
  // Buffer and outage footage becomes "motion", while continuous footage keeps its own reason but
  // is still linked and retained.
  EXPECT_EQ(reason("touching"), "motion");
  EXPECT_EQ(reason("outage"), "motion");
  EXPECT_EQ(reason("continuous"), "continuous");
  EXPECT_EQ(linked("ev", "elsewhere"), 0);
  EXPECT_EQ(retained("elsewhere"), 0);
  // A protection of the event is stretched to the event's end (5000 becomes 10000) but never
  // shortened (90000 stays).
  EXPECT_EQ(queryInt(store(), "SELECT end FROM clip_protections WHERE id='short'"), 10000);
  EXPECT_EQ(queryInt(store(), "SELECT end FROM clip_protections WHERE id='long'"), 90000);
  EXPECT_EQ(queryInt(store(), "SELECT end FROM clip_protections WHERE id='unrelated'"), 5000);

  // The same id again: the start stays, the end follows even backwards, the
  // score only rises; links made earlier stay.
  ASSERT_TRUE(store().MotionEvent("ev", "cam", 0, 8000, "", 2));
  // The second write asked for start 0, yet the stored start is still 4000.
  EXPECT_EQ(queryInt(store(), "SELECT start FROM events WHERE id='ev'"), 4000);
  EXPECT_EQ(queryInt(store(), "SELECT end FROM events WHERE id='ev'"), 8000);
  // The score is read as text, so 7.5 against the lower 2 is seen unchanged.
  EXPECT_EQ(queryText(store(), "SELECT score FROM events WHERE id='ev'"), "7.5");
  EXPECT_EQ(linked("ev", "before"), 0);
  EXPECT_EQ(linked("ev", "touching"), 1);
  ASSERT_TRUE(store().MotionEvent("ev", "cam", 4000, 20000, "", 9));
  // Score 9 beats 7.5. The "short" protection follows the new end of 20000.
  EXPECT_EQ(queryText(store(), "SELECT score FROM events WHERE id='ev'"), "9.0");
  EXPECT_EQ(queryInt(store(), "SELECT end FROM clip_protections WHERE id='short'"), 20000);
}

TEST_F(MotionIndexTest, FailedEventWriteLeavesNothing) {
  add(seg("cam", "a", 0, 4000, "buffer"));
  // A trigger makes the last step fail after the earlier ones have run.
  mustExec(store(),
           "CREATE TRIGGER refuse BEFORE UPDATE ON clip_protections BEGIN SELECT RAISE(ABORT,'refused'); END");
  mustExec(store(), "INSERT INTO clip_protections VALUES('p','cam',0,1000,'ev',0)");
  auto st = store().MotionEvent("ev", "cam", 0, 5000, "", 1);
  ASSERT_FALSE(st);
  // Nothing from the earlier steps survives, so the whole write is undone together: no event, no
  // link, and the segment keeps its buffer reason.
  EXPECT_EQ(queryInt(store(), "SELECT count(*) FROM events"), 0);
  EXPECT_EQ(queryInt(store(), "SELECT count(*) FROM event_segments"), 0);
  EXPECT_EQ(retained("a"), 0);
  EXPECT_EQ(reason("a"), "buffer");
}

TEST_F(MotionIndexTest, BufferRescueReachesBackAtMostTwoMinutes) {
  const int64_t now = unixMillis();
  Camera cam;
  cam.ID = "cam";
  cam.Mode = "motion";
  ServiceProbe::putCamera(*service_, cam);
  // Detection saw its last picture 10 minutes ago.
  service_->status("cam", [&](nvr::Status& s) { s.MotionLastFrame = now - 600000; });
  add(seg("cam", "old", now - 184000, now - 180000, "buffer"));
  // "edge" ends 121000 ms before now, just beyond 120000, so it stays buffer. "recent" starts
  // 104000 ms back and is rescued.
  add(seg("cam", "edge", now - 124000, now - 121000, "buffer"));
  add(seg("cam", "recent", now - 104000, now - 100000, "buffer"));
  add(seg("cam", "latest", now - 4000, now, "buffer"));
  // Footage already kept for motion keeps its reason rather than being turned into "outage".
  add(seg("cam", "kept", now - 8000, now - 4000, "motion"));

  ASSERT_TRUE(service_->promoteMotionBuffers(cam));
  for (const char* id : {"old", "edge"}) {
    EXPECT_EQ(reason(id), "buffer") << id;
    EXPECT_EQ(retained(id), 0) << id;
  }
  for (const char* id : {"recent", "latest"}) {
    EXPECT_EQ(reason(id), "outage") << id;
    EXPECT_EQ(retained(id), 1) << id;
  }
  EXPECT_EQ(reason("kept"), "motion");
}

TEST_F(MotionIndexTest, BufferRescueStartsFourSecondsBeforeTheLastPicture) {
  const int64_t now = unixMillis();
  Camera cam;
  cam.ID = "cam";
  cam.Mode = "motion";
  ServiceProbe::putCamera(*service_, cam);
  // The local loop's last picture is recent; a fallback's lies further back.
  service_->status("cam", [&](nvr::Status& s) {
    // The rescue reaches from 4000 ms before the last picture, here now-34000. "a" ends at
    // now-36000 and is left out; "b" ends at now-33000 and is taken.
    s.MotionLastFrame = now - 30000;
    s.MotionFallbackLastFrame = now - 60000;
  });
  add(seg("cam", "a", now - 40000, now - 36000, "buffer"));
  add(seg("cam", "b", now - 38000, now - 33000, "buffer"));
  add(seg("cam", "c", now - 4000, now, "buffer"));

  Camera continuous = cam;
  continuous.Mode = "continuous";
  // A camera in continuous mode gets no rescue, so "c" stays unretained.
  ASSERT_TRUE(service_->promoteMotionBuffers(continuous));
  EXPECT_EQ(retained("c"), 0);

  ASSERT_TRUE(service_->promoteMotionBuffers(cam));
  EXPECT_EQ(reason("a"), "buffer");
  EXPECT_EQ(reason("b"), "outage");
  EXPECT_EQ(reason("c"), "outage");

  Camera fallback = cam;
  // The fallback camera measures from MotionFallbackLastFrame, now-60000, so the rescue starts at
  // now-64000 and now includes "a".
  fallback.localFallback = true;
  ASSERT_TRUE(service_->promoteMotionBuffers(fallback));
  EXPECT_EQ(reason("a"), "outage");
  EXPECT_EQ(retained("a"), 1);
}

}  // namespace
}  // namespace morvane::nvr
