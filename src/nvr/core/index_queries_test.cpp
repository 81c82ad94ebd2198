#include <gtest/gtest.h>

#include "nvr/core/store.h"
#include "nvr/core/store_testing.h"

namespace morvane::nvr {
namespace {

using nlohmann::ordered_json;
using testing::mustExec;
using testing::mustOpen;
using testing::queryInt;
using testing::queryText;
using testing::TempDir;

constexpr int64_t kHour = 3'600'000;

Segment seg(const std::string& id, int64_t start, int64_t end, std::string reason = "continuous",
            const std::string& camera = "cam") {
  return Segment{.RetentionReason = std::move(reason),
                 .Mode = "continuous",
                 .ID = id,
                 .CameraID = camera,
                 .Path = "/data/buffer/" + camera + "/" + id + ".mkv",
                 .Start = start,
                 .End = end,
                 .Size = 100,
                 .Retained = true};
}

class IndexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = mustOpen(dir_.path());
    ASSERT_TRUE(store_);
  }
  void add(const Segment& s) {
    auto st = store_->AddSegment(s);
    ASSERT_TRUE(st) << s.ID << ": " << st.error().message();
  }
  std::string reason(const std::string& id) {
    return queryText(*store_, "SELECT reason FROM segment_retention WHERE segment_id=?", id);
  }
  int64_t retained(const std::string& id) {
    return queryInt(*store_, "SELECT retained FROM segments WHERE id=?", id);
  }

  TempDir dir_;
  std::unique_ptr<Store> store_;
};

TEST_F(IndexTest, AddSegmentLinksAndFlags) {
  mustExec(*store_, "INSERT INTO events VALUES('ev','cam',10000,20000,0.7)");
  mustExec(*store_, "INSERT INTO clip_protections VALUES('keep','cam',50000,60000,'',0)");
  mustExec(*store_, "INSERT INTO clip_protections VALUES('hold','cam',70000,80000,'',999)");

  struct Case {
    const char* id;
    int64_t start, end;
    const char* reasonIn;
    const char* camera;
    int64_t wantRetained;
    const char* wantReason;
    int64_t wantLinks;
  };
  const Case cases[] = {
      {"buffer-in-event", 12000, 16000, "buffer", "cam", 1, "motion", 1},
      {"outage-in-event", 16000, 20000, "outage", "cam", 1, "motion", 1},
      {"continuous-in-event", 8000, 12000, "continuous", "cam", 1, "continuous", 1},
      {"buffer-touching-start", 6000, 10000, "buffer", "cam", 1, "motion", 1},
      {"buffer-touching-end", 20000, 24000, "buffer", "cam", 1, "motion", 1},
      {"buffer-after-event", 20001, 24000, "buffer", "cam", 0, "buffer", 0},
      {"buffer-other-camera", 12000, 16000, "buffer", "other", 0, "buffer", 0},
      {"buffer-under-protection", 58000, 62000, "buffer", "cam", 1, "buffer", 0},
      {"buffer-touching-protection", 60000, 64000, "buffer", "cam", 0, "buffer", 0},
      {"buffer-under-hold", 72000, 76000, "buffer", "cam", 0, "buffer", 0},
      {"no-reason", 12000, 16000, "", "cam", 1, "<no row>", 1},
  };
  for (const Case& c : cases) {
    Segment s = seg(c.id, c.start, c.end, c.reasonIn, c.camera);
    s.Retained = s.RetentionReason != "buffer";
    add(s);
    EXPECT_EQ(retained(c.id), c.wantRetained) << c.id;
    EXPECT_EQ(reason(c.id), c.wantReason) << c.id;
    EXPECT_EQ(queryInt(*store_, "SELECT COUNT(*) FROM event_segments WHERE segment_id=?", c.id),
              c.wantLinks)
        << c.id;
    EXPECT_EQ(queryText(*store_, "SELECT mode FROM segment_media WHERE segment_id=?", c.id),
              "continuous");
  }
}

TEST_F(IndexTest, DuplicateSegmentChangesNothing) {
  add(seg("s1", 0, 4000, "continuous"));
  int64_t total = queryInt(*store_, "SELECT bytes FROM totals");
  mustExec(*store_, "INSERT INTO events VALUES('ev','cam',0,4000,0.7)");

  Segment again = seg("s1", 0, 4000, "buffer");
  again.Path = "/elsewhere.mkv";
  again.Size = 999;
  auto st = store_->AddSegment(again);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(ErrorKind::Exists)) << st.error().message();

  auto stored = store_->Segment("s1");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->Path, "/data/buffer/cam/s1.mkv");
  EXPECT_EQ(stored->Size, 100);
  EXPECT_EQ(reason("s1"), "continuous");
  EXPECT_EQ(queryInt(*store_, "SELECT COUNT(*) FROM event_segments"), 0);
  EXPECT_EQ(queryInt(*store_, "SELECT bytes FROM totals"), total);
}

TEST_F(IndexTest, SegmentAndSegments) {
  auto missing = store_->Segment("nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(ErrorKind::NotFound));

  Segment s = seg("a", 1000, 5000, "motion");
  s.Protected = true;
  s.Size = 4321;
  add(s);
  auto got = store_->Segment("a");
  ASSERT_TRUE(got);
  EXPECT_EQ(ordered_json(*got).dump(),
            R"({"id":"a","cameraId":"cam","start":1000,"end":5000,"size":4321,)"
            R"("protected":true,"retained":true})");
  EXPECT_EQ(got->Path, s.Path);
  EXPECT_EQ(got->RetentionReason, "");
  EXPECT_EQ(got->Mode, "");

  Segment hidden = seg("b", 5000, 9000, "buffer");
  hidden.Retained = false;
  add(hidden);
  add(seg("c", 9000, 13000));
  add(seg("d", 13001, 17000));
  add(seg("x", 9000, 13000, "continuous", "other"));

  std::string ids;
  // a ends where the range begins; d begins 1 ms after it ends.
  auto list = store_->Segments("cam", 5000, 13000);
  ASSERT_TRUE(list);
  for (const auto& r : *list) ids += r.ID;
  EXPECT_EQ(ids, "ca") << "kept segments touching the range, newest first";

  auto none = store_->Segments("cam", 20000, 30000);
  ASSERT_TRUE(none);
  EXPECT_EQ(ordered_json(*none).dump(), "[]");
}

TEST_F(IndexTest, EventsAndEventCount) {
  mustExec(*store_,
           "INSERT INTO events VALUES('e1','cam',1000,3000,0.25),('e2','cam',10000,30000,0.5),"
           "('e3','other',2000,2500,1)");
  add(seg("late", 20000, 24000));
  add(seg("early", 12000, 16000));

  auto events = store_->Events("cam", 0, kHour);
  ASSERT_TRUE(events);
  EXPECT_EQ(ordered_json(*events).dump(),
            R"([{"id":"e2","cameraId":"cam","start":10000,"end":30000,"score":0.5,)"
            R"("segmentId":"early"},{"id":"e1","cameraId":"cam","start":1000,"end":3000,)"
            R"("score":0.25,"segmentId":""}])");

  mustExec(*store_, "DELETE FROM segments WHERE id IN ('early','late')");
  events = store_->Events("cam", 30000, 30000);
  ASSERT_TRUE(events);
  ASSERT_EQ(events->size(), 1u);
  EXPECT_EQ((*events)[0].SegmentID, "") << "no linked segment left";

  EXPECT_EQ(store_->EventCount(0, kHour).value_or(-1), 3);
  EXPECT_EQ(store_->EventCount(2500, 2500).value_or(-1), 2);
  EXPECT_EQ(store_->EventCount(3001, 9999).value_or(-1), 0);
}

TEST_F(IndexTest, RecordingPeriods) {
  struct Case {
    const char* name;
    std::vector<Segment> segments;
    std::string want;  // "first:start-end/size", newest first
  };
  auto s = [](const char* id, int64_t a, int64_t b) { return seg(id, a, b); };
  const Case cases[] = {
      {"gap of 1000 ms joins", {s("a", 0, 10000), s("b", 11000, 20000)}, "a:0-20000/200"},
      {"gap of 1001 ms splits",
       {s("a", 0, 10000), s("b", 11001, 20000)},
       "b:11001-20000/100 a:0-10000/100"},
      {"inside a longer earlier segment",
       {s("long", 0, 100000), s("mid", 5000, 9000), s("in", 60000, 64000), s("next", 100500, 104000)},
       "long:0-104000/400"},
      {"first id by start then id", {s("z", 0, 4000), s("y", 0, 4000)}, "y:0-4000/200"},
      {"added out of order",
       {s("c", 8000, 12000), s("a", 0, 4000), s("b", 4000, 8000), s("d", 20000, 24000)},
       "d:20000-24000/100 a:0-12000/300"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    auto store = mustOpen(dir.path());
    ASSERT_TRUE(store);
    for (const Segment& x : c.segments) ASSERT_TRUE(store->AddSegment(x));
    auto periods = store->RecordingPeriods("cam", 0, kHour);
    ASSERT_TRUE(periods) << c.name << ": " << periods.error().message();
    std::string got;
    for (const auto& p : *periods) {
      got += (got.empty() ? "" : " ") + p.SegmentID + ":" + std::to_string(p.Start) + "-" +
             std::to_string(p.End) + "/" + std::to_string(p.Size);
    }
    EXPECT_EQ(got, c.want) << c.name;
  }

  // Only kept segments of the camera count, and the list is never null.
  Segment buffer = seg("buf", 0, 4000, "buffer");
  buffer.Retained = false;
  add(buffer);
  add(seg("o", 0, 4000, "continuous", "other"));
  auto none = store_->RecordingPeriods("cam", 0, kHour);
  ASSERT_TRUE(none);
  EXPECT_EQ(ordered_json(*none).dump(), "[]");
  EXPECT_EQ(ordered_json(RecordingPeriod{"a", 1, 2, 3}).dump(),
            R"({"segmentId":"a","start":1,"end":2,"size":3})");
}

TEST_F(IndexTest, TimelineOverADayClipsCellsToBuckets) {
  const int64_t day0 = 1'700'000'000'000;  // not a multiple of the cell width
  const int64_t from = day0, to = day0 + 24 * kHour;
  const int64_t w = 288000;
  const int64_t bucket = (from + 1000) / w * w;  // the bucket holding the first segments

  // Two segments in one bucket, one of them linked to motion; a protected
  // segment in a later bucket; a lasting protection over a third.
  mustExec(*store_, "INSERT INTO events VALUES('ev','cam',?,?,0.5)", from + 6000, from + 7000);
  add(seg("s2", from + 1000, from + 5000));
  add(seg("s1", from + 5000, from + 9000));
  Segment prot = seg("p", from + 10 * w, from + 10 * w + 4000);
  prot.Protected = true;
  add(prot);
  mustExec(*store_, "INSERT INTO clip_protections VALUES('c','cam',?,?,'',0)", to - 3000, to);
  add(seg("last", to - 2000, to + 2000));

  auto cells = store_->Timeline("cam", from, to);
  ASSERT_TRUE(cells) << cells.error().message();
  ASSERT_EQ(cells->size(), 3u);
  const TimelineCell& first = (*cells)[0];
  EXPECT_EQ(first.ID, "s1") << "the smallest id of the cell";
  EXPECT_EQ(first.Start, from) << "clipped to the range";
  EXPECT_EQ(first.End, bucket + w);
  EXPECT_TRUE(first.Motion);
  EXPECT_FALSE(first.Protected);
  const TimelineCell& mid = (*cells)[1];
  EXPECT_EQ(mid.Start, (from + 10 * w) / w * w);
  EXPECT_EQ(mid.End, mid.Start + w);
  EXPECT_TRUE(mid.Protected);
  EXPECT_FALSE(mid.Motion);
  const TimelineCell& last = (*cells)[2];
  EXPECT_EQ(last.End, to) << "clipped to the range";
  EXPECT_TRUE(last.Protected) << "overlapped by a lasting protection";
}

TEST_F(IndexTest, TimelineOverTenMinutesKeepsSegmentBounds) {
  const int64_t from = 1'700'000'001'000, to = from + 600'000;  // 4000 ms cells
  add(seg("a", from - 1500, from + 2500));
  add(seg("b", from + 2500, from + 6500));
  Segment hidden = seg("h", from + 7000, from + 9000, "buffer");
  hidden.Retained = false;
  add(hidden);
  mustExec(*store_, "INSERT INTO clip_protections VALUES('t','cam',?,?,'',?)", from, to, to);

  auto cells = store_->Timeline("cam", from, to);
  ASSERT_TRUE(cells);
  std::string got;
  for (const auto& c : *cells) {
    got += c.ID + ":" + std::to_string(c.Start - from) + ".." + std::to_string(c.End - from) +
           (c.Protected ? "P" : "") + " ";
  }
  // A temporary hold marks nothing protected; the unretained segment is absent.
  EXPECT_EQ(got, "a:-1500..2500 b:2500..6500 ");
  EXPECT_EQ(ordered_json((*cells)[0]).dump(),
            R"({"id":"a","start":1699999999500,"end":1700000003500,"protected":false,)"
            R"("motion":false})");
}

TEST_F(IndexTest, ArtifactWithoutSegment) {
  ASSERT_TRUE(store_->Artifact("/data/cache/queued.mkv", "", 7));
  EXPECT_EQ(queryInt(*store_, "SELECT COUNT(*) FROM artifacts WHERE path=? AND segment_id IS NULL AND size=7",
                     std::string("/data/cache/queued.mkv")),
            1);
}

TEST_F(IndexTest, PlaybackSegmentsOverlapStrictlyInStartOrder) {
  add(seg("touching-start", 0, 10000));
  add(seg("b", 10000, 14000));
  add(seg("a", 10000, 14000));  // same start: the id decides
  add(seg("c", 14000, 18000));
  add(seg("touching-end", 20000, 24000));
  Segment buffer = seg("buffer", 12000, 16000, "buffer");
  buffer.Retained = false;
  add(buffer);
  add(seg("other-camera", 12000, 16000, "continuous", "other"));

  auto got = store_->PlaybackSegments("cam", 10000, 20000);
  ASSERT_TRUE(got) << got.error().message();
  std::string ids;
  for (const Segment& s : *got) ids += s.ID + " ";
  EXPECT_EQ(ids, "a b c ");
  EXPECT_EQ((*got)[0].Path, "/data/buffer/cam/a.mkv");
}

TEST_F(IndexTest, PlaybackSegmentsRefuseMoreThan25000) {
  // Rows inserted in bulk; one-millisecond segments from 1 on.
  const char* fill =
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<?) "
      "INSERT INTO segments SELECT 'x'||i,'cam','/p',i,i+1,1,0,1 FROM n";
  mustExec(*store_, fill, 25000);
  auto full = store_->PlaybackSegments("cam", 0, 1'000'000);
  ASSERT_TRUE(full) << full.error().message();
  EXPECT_EQ(full->size(), 25000u);

  mustExec(*store_, "INSERT INTO segments VALUES('y','cam','/p',50000,50001,1,0,1)");
  auto over = store_->PlaybackSegments("cam", 0, 1'000'000);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(), "choose a shorter playback window");
  EXPECT_TRUE(store_->PlaybackSegments("cam", 0, 50000)) << "a narrower window still fits";
}

}  // namespace
}  // namespace morvane::nvr
