// The storage breakdown: its rows by camera, tier and reason, and its health
// through a refresh that succeeds and one that runs out of time.
#include <gtest/gtest.h>

#include "nvr/storage/storage_testing.h"

namespace morvane::nvr {
namespace {

using nlohmann::json;
using testing::StorageFixture;

TEST(RetentionUsage, RowsByCameraTierAndReason) {
  StorageFixture s;
  EXPECT_EQ(json(s.service().retentionUsageStatus()), json({{"state", "pending"}, {"durationMs", 0}}));
  EXPECT_TRUE(s.service().retentionUsage().is_null());

  s.putCamera("a");
  s.putCamera("b");
  s.addSegment("a-cont", {.camera = "a", .endAgo = 10000, .size = 100});
  s.addSegment("a-mot", {.camera = "a", .endAgo = 20000, .size = 10, .reason = "motion"});
  s.addSegment("a-buf", {.camera = "a", .endAgo = 30000, .size = 1, .retained = false, .reason = "buffer"});
  s.addSegment("a-out", {.camera = "a", .endAgo = 40000, .size = 1000, .reason = "outage"});
  s.addSegment("a-out-flag", {.camera = "a", .endAgo = 50000, .size = 2000, .isProtected = true, .reason = "outage"});
  s.protect("lasting", "a", 62000, 61000, 0);
  s.addSegment("a-out-clip", {.camera = "a", .endAgo = 60000, .size = 4000, .reason = "outage"});
  s.addSegment("b-none", {.camera = "b", .endAgo = 10000, .size = 20000, .reason = ""});
  s.addSegment("b-buf-kept", {.camera = "b", .endAgo = 20000, .size = 40000, .reason = "buffer"});
  s.addSegment("b-cold", {.camera = "b", .endAgo = 30000, .size = 300000});
  testing::mustExec(s.store(), "INSERT INTO archives VALUES('arch','/cold/recordings/b.mkv','b',1,2,300000,'hour')");
  testing::mustExec(s.store(), "INSERT INTO cold_archives VALUES('arch')");
  testing::mustExec(s.store(), "UPDATE segment_media SET archive_id='arch' WHERE segment_id='b-cold'");
  ASSERT_TRUE(s.store().Artifact(s.data("thumbnails/a-cont.jpg"), "a-cont", 3));
  testing::mustExec(s.store(), "INSERT INTO artifacts VALUES('/cold/recordings/gone.mkv',NULL,7,1)");
  testing::mustExec(s.store(), "INSERT INTO cold_gc VALUES('/cold/recordings/gone.mkv')");

  const int64_t before = unixMillis();
  s.service().refreshRetentionUsage();
  json usage = s.service().retentionUsage();
  EXPECT_GE(usage["checkedAt"].get<int64_t>(), before);
  auto row = [](const char* camera, const char* tier, const char* reason, int64_t bytes) {
    return json{{"cameraId", camera}, {"tier", tier}, {"reason", reason}, {"bytes", bytes}};
  };
  EXPECT_EQ(usage["rows"], json::array({
                               row("", "archive", "temporary", 7),
                               row("", "primary", "temporary", 3),
                               row("a", "primary", "buffer", 1),
                               row("a", "primary", "continuous", 100),
                               row("a", "primary", "motion", 10),
                               row("a", "primary", "outage", 1000),
                               row("a", "primary", "protected", 6000),
                               row("b", "archive", "continuous", 300000),
                               row("b", "primary", "unclassified", 60000),
                           }));
  json health = s.service().retentionUsageStatus();
  EXPECT_EQ(health["state"], "ready");
  EXPECT_FALSE(health.contains("error"));
  EXPECT_GE(health["attemptedAt"].get<int64_t>(), before);
  EXPECT_GE(health["durationMs"].get<int64_t>(), 0);
}

// More than one page means at least one pause between pages, where a
// 1 ms time-out has always expired.
TEST(RetentionUsage, TimeOutKeepsThePreviousBreakdown) {
  StorageFixture s;
  {
    Store::Conn c(s.store());
    auto tx = sqlite::Tx::begin(*c);
    ASSERT_TRUE(tx);
    for (int i = 0; i < 1100; ++i) {
      ASSERT_TRUE(c->exec("INSERT INTO segments VALUES(?,'cam','/x',1,2,10,0,1)", "s" + std::to_string(i)));
    }
    ASSERT_TRUE(tx->commit());
  }
  s.service().refreshRetentionUsage();
  const nlohmann::ordered_json first = s.service().retentionUsage();
  ASSERT_EQ(first["rows"].size(), 1u) << first.dump();
  EXPECT_EQ(first["rows"][0]["bytes"], 11000);

  ServiceProbe::setRetentionUsageTimeout(s.service(), std::chrono::milliseconds(1));
  s.service().refreshRetentionUsage();
  json health = s.service().retentionUsageStatus();
  EXPECT_EQ(health["state"], "error");
  EXPECT_EQ(health["error"], "timeout");
  EXPECT_EQ(s.service().retentionUsage(), first);
}

}  // namespace
}  // namespace morvane::nvr
