// RecordingPolicy: which mode classifies a segment when the mode changed
// while it was recorded, and the fall-back to "continuous" when the history
// can no longer be trusted.
#include "nvr/pipeline/recording_policy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace morvane::nvr {
namespace {

struct Set {
  std::string mode;
  int64_t at;
};
struct Query {
  int64_t start, end;
  std::string want;
};
struct Case {
  const char* name;
  std::string initial;
  std::vector<Set> sets;
  std::vector<Query> queries;  // asked in order, as segments arrive
};

TEST(RecordingPolicyTest, ClassifiesSegmentsByTheModesInForceWhileTheyWereRecorded) {
  const std::vector<Case> cases = {
      {"a single mode holds throughout", "motion", {}, {{1000, 5000, "motion"}, {5000, 9000, "motion"}}},
      {"motion to continuous: a segment overlapping the switch is continuous",
       "motion",
       {{"continuous", 10000}},
       {{6000, 10000, "motion"}, {8000, 12000, "continuous"}, {12000, 16000, "continuous"}}},
      {"continuous to motion: the continuous part keeps the overlapping segment",
       "continuous",
       {{"motion", 10000}},
       {{8000, 12000, "continuous"}, {10000, 14000, "motion"}}},
      {"a short continuous spell inside one segment counts",
       "motion",
       {{"continuous", 10000}, {"motion", 11000}},
       {{8000, 12000, "continuous"}, {12000, 16000, "motion"}}},
      {"disabled and repeats change nothing",
       "motion",
       {{"disabled", 5000}, {"motion", 6000}},
       {{1000, 9000, "motion"}}},
      {"the clock stepped back: everything in doubt is continuous",
       "motion",
       {{"continuous", 10000}, {"motion", 5000}},
       {{1000, 4000, "continuous"}, {6000, 9000, "motion"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingPolicy policy(c.initial);
    for (const Set& s : c.sets) policy.set(s.mode, s.at);
    for (const Query& q : c.queries) {
      EXPECT_EQ(policy.mode(q.start, q.end), q.want) << "[" << q.start << ", " << q.end << ")";
    }
  }
}

// 63 alternating changes after the first fill the history; the next change
// starts over from "continuous", so the early motion-only footage is kept.
TEST(RecordingPolicyTest, SixtyFourChangesWithoutASegmentStartOverFromContinuous) {
  RecordingPolicy policy("motion");
  for (int i = 1; i < 64; ++i) policy.set(i % 2 == 1 ? "continuous" : "motion", 1000 * i);
  EXPECT_EQ(policy.mode(100, 900), "motion");  // 64 changes: still the true history
  policy.set("motion", 64000);
  EXPECT_EQ(policy.mode(100, 900), "continuous");
  EXPECT_EQ(policy.mode(64500, 65000), "motion");
}

// Pruning drops only changes that ended before the segment began, so a
// change added after a query still classifies the next segment.
TEST(RecordingPolicyTest, ChangesAfterPruningStillCount) {
  RecordingPolicy policy("motion");
  policy.set("continuous", 10000);
  policy.set("motion", 20000);
  EXPECT_EQ(policy.mode(30000, 34000), "motion");
  policy.set("continuous", 40000);
  EXPECT_EQ(policy.mode(38000, 42000), "continuous");
  EXPECT_EQ(policy.mode(42000, 46000), "continuous");
}

}  // namespace
}  // namespace morvane::nvr
