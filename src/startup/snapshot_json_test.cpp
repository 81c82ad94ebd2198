/*
 * Tests formatTime and parseTime as a round trip over UTC text with trimmed fractions, a time
 * before 1970 and a leap day. It also covers the offsets and malformed forms parseTime refuses,
 * the key order of toJSON, and a decode round trip of every field.
 */
#include "startup/snapshot_json.h"

#include <gtest/gtest.h>

namespace morvane::startup {
namespace {

using namespace std::chrono;

// Nanoseconds since the epoch, as a WallTime.
WallTime at(int64_t ns) { return WallTime(duration_cast<WallTime::duration>(nanoseconds(ns))); }

TEST(StartupTime, FormatsUTCWithTrimmedFraction) {
  struct Case {
    int64_t ns;
    const char* text;
  } cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {1'500'000'000, "1970-01-01T00:00:01.5Z"},
      {123, "1970-01-01T00:00:00.000000123Z"},
      {-100'000'000, "1969-12-31T23:59:59.9Z"},
      {1'709'251'199'120'000'000, "2024-02-29T23:59:59.12Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatTime(at(c.ns)), c.text);
    auto back = parseTime(c.text);
    ASSERT_TRUE(back) << c.text;
    EXPECT_EQ(*back, at(c.ns)) << c.text;
  }
}

TEST(StartupTime, ParsesOffsetsAndRefusesEverythingElse) {
  // 01:30 at +01:30, and 23:00 on the leap day at -01:00, both name midnight UTC on 1 March.
  EXPECT_EQ(parseTime("2024-03-01T01:30:00+01:30"), parseTime("2024-03-01T00:00:00Z"));
  EXPECT_EQ(parseTime("2024-02-29T23:00:00-01:00"), parseTime("2024-03-01T00:00:00Z"));
  for (const char* bad : {
           "", "2024-03-01", "2024-03-01T00:00:00", "2024-03-01 00:00:00Z",
           "2024-03-01t00:00:00Z", "2024-03-01T00:00:00z", "2024-02-30T00:00:00Z",
           "2023-13-01T00:00:00Z", "2024-03-01T24:00:00Z", "2024-03-01T00:60:00Z",
           "2024-03-01T00:00:60Z", "2024-03-01T00:00:00.Z", "2024-03-01T00:00:00.1234567891Z",
           "2024-03-01T00:00:00+0100", "2024-03-01T00:00:00+24:00", "2024-03-01T00:00:00Zx",
           "+2024-03-01T00:00:00Z", "0001-01-01T00:00:00Z", "9999-12-31T23:59:59Z"}) {
    // Years 0001 and 9999 are well formed but lie outside the int64_t nanosecond range, so they
    // fail too.
    EXPECT_FALSE(parseTime(bad)) << bad;
  }
}

TEST(StartupJSON, KeysInFileOrderAndDecodeRestoresEveryField) {
  Snapshot s;
  s.RunID = "00112233445566778899aabb";
  s.StartedAt = at(1'700'000'000'000'000'001);
  s.UpdatedAt = at(1'700'000'005'250'000'000);
  s.State = "failed";
  s.ElapsedMS = 5250;
  Stage st;
  st.Phase = "fragment-recovery";
  st.StartedAt = at(1'700'000'001'000'000'000);
  st.ElapsedMS = 4250;
  st.counts = {1, 2, 3, 4};
  s.Stages = {st};
  s.Tasks = 7;
  // 2^63 is beyond int64_t but fits uint64_t, so decoding it goes through the unsigned branch of
  // getInt.
  s.HeapBytes = uint64_t(1) << 63;
  s.Database = Database{1, 9, 12};

  auto doc = toJSON(s);
  EXPECT_EQ(doc.dump(),
            R"({"runId":"00112233445566778899aabb","startedAt":"2023-11-14T22:13:20.000000001Z",)"
            R"("updatedAt":"2023-11-14T22:13:25.25Z","state":"failed","elapsedMs":5250,)"
            R"("stages":[{"phase":"fragment-recovery","startedAt":"2023-11-14T22:13:21Z",)"
            R"("elapsedMs":4250,"complete":false,"counts":{"scanned":1,"skipped":2,)"
            R"("recovered":3,"partial":4}}],"tasks":7,"heapBytes":9223372036854775808,)"
            R"("database":{"inUse":1,"waitCount":9,"waitMs":12}})");

  // The dump is parsed back as plain json, not ordered_json, yet re-encoding restores the same key
  // order.
  auto back = snapshotFromJSON(nlohmann::json::parse(doc.dump()));
  ASSERT_TRUE(back);
  EXPECT_EQ(toJSON(*back), doc);

  // With Database reset, the key is left out of the output.
  s.Database.reset();
  EXPECT_FALSE(toJSON(s).contains("database"));
}

}  // namespace
}  // namespace morvane::startup
