// The segmenter's list lines and the wall-clock dating of a run's segments.
#include "nvr/pipeline/segment_list.h"

#include <gtest/gtest.h>

namespace morvane::nvr {
namespace {

TEST(SegmentList, ParsesOnlyWellFormedLines) {
  struct Case {
    const char* line;
    bool ok;
  } cases[] = {
      {"1700000000000-0123abcd-000000.mkv,0.000000,4.000000", true},
      {"a.mkv,4.000000,8.033333", true},
      {"a.mkv,-0.5,1e1", true},
      {"a.mkv,4.000000", false},                    // two fields
      {"a.mkv,0.000000,4.000000,8.000000", false},  // four fields
      {"a.mkv,zero,4.000000", false},
      {"a.mkv,0.000000,", false},
      {"a.mkv, 0,4", false},
      {"a.mkv,0x1,4", false},
      {"a.mkv,0,inf", false},
      {"a.mkv,nan,4", false},
      {"a.mkv,0,1e300", false},
      {"a.mkv,4.000000,4.000000", false},  // start = end
      {"a.mkv,8.000000,4.000000", false},  // start > end
      {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parseSegmentListLine(c.line).has_value(), c.ok) << c.line;
  }
  auto e = parseSegmentListLine("dir/a-000002.mkv,8.000000,12.041667");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->File, "dir/a-000002.mkv");
  EXPECT_DOUBLE_EQ(e->Start, 8.0);
  EXPECT_DOUBLE_EQ(e->End, 12.041667);
  EXPECT_EQ(secondsToMillis(e->End), 12041);
}

TEST(SegmentList, FirstSegmentEndsWhenReadAndLaterOnesAbut) {
  SegmentClock clock;
  EXPECT_EQ(clock.base(), 0);
  const int64_t t0 = 1'700'000'000'000;
  // The first line, read at t0 for a segment ending 4 s into the run.
  int64_t base = clock.observe(t0, 4000);
  EXPECT_EQ(base + 4000, t0);
  // The second segment [4 s, 8 s) read 300 ms late keeps the origin, so it
  // starts exactly where the first one ended.
  EXPECT_EQ(clock.observe(t0 + 4300, 8000), base);
  EXPECT_EQ(clock.observe(t0 + 7500, 12000), base);  // 500 ms early: still within
}

TEST(SegmentList, DriftBeyondHalfASecondMovesTheOriginTwentyMillisecondsPerSegment) {
  const int64_t t0 = 1'700'000'000'000;
  struct Case {
    int64_t readDelay;  // how far from the origin's estimate the line is read
    int64_t move;
  } cases[] = {{501, 20}, {-501, -20}, {5000, 20}, {-30000, -20}, {500, 0}, {-500, 0}};
  for (const Case& c : cases) {
    SegmentClock clock;
    const int64_t base = clock.observe(t0, 4000);
    EXPECT_EQ(clock.observe(t0 + 4000 + c.readDelay, 8000), base + c.move) << c.readDelay;
  }
  // A lasting drift is followed step by step, never jumped.
  SegmentClock clock;
  const int64_t base = clock.observe(t0, 4000);
  for (int i = 1; i <= 5; ++i) clock.observe(t0 + 4000 * i + 2000, 4000 * (i + 1));
  EXPECT_EQ(clock.base(), base + 100);
}

}  // namespace
}  // namespace morvane::nvr
