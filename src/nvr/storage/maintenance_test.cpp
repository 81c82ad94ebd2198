// The maintenance pass on a real database with real files: the deletion
// rules and their order, protections, the storage-full decision and its
// activity entry, cache trimming and the file collector.
#include <gtest/gtest.h>

#include <filesystem>

#include "nvr/storage/storage_testing.h"
#include "support/tmpfs.h"

namespace morvane::nvr {
namespace {

namespace fs = std::filesystem;
using morvane::testing::writeFile;
using testing::StorageFixture;
using Footage = StorageFixture::Footage;

constexpr int64_t kDay = 86400000;
constexpr int64_t kGB = 1000000000;
const std::string kFull =
    "Recording stopped: storage is full. Cleanup cannot free enough space without deleting protected footage or "
    "the motion buffer. Free space or adjust the storage policy.";

TEST(Maintenance, BufferWindowFollowsTheLargestPreRollAndForeverKeepsTheRest) {
  StorageFixture s;
  s.putCamera("cam", 8);
  s.putCamera("old", 60, /*removed=*/true);  // still counts: 60 + 12 s window
  s.retention(1, 20, /*forever=*/true);
  const std::string inside = s.addSegment("buf-71s", {.endAgo = 71000, .retained = false, .reason = "buffer"});
  const std::string past = s.addSegment("buf-73s", {.endAgo = 73000, .retained = false, .reason = "buffer"});
  s.addSegment("kept-2d", {.endAgo = 2 * kDay});  // past the age limit, kept forever

  s.service().maintenance();
  EXPECT_TRUE(s.indexed("buf-71s"));
  EXPECT_TRUE(fs::exists(inside));
  EXPECT_FALSE(s.indexed("buf-73s"));
  EXPECT_FALSE(fs::exists(past));
  EXPECT_TRUE(s.indexed("kept-2d"));
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM file_gc"), 0);
  EXPECT_EQ(s.service().blockedReason(), "");
}

TEST(Maintenance, AgeLimitHonoursEveryKindOfProtection) {
  StorageFixture s;
  s.putCamera("cam");
  s.putCamera("other");
  s.retention(1, 0, false);  // no size limit
  const int64_t ago = 2 * kDay;
  struct Case {
    std::string id;
    bool isProtected;
    int64_t expires;  // -1: no clip protection; else its expiry (0 = lasting)
    std::string protectionCamera;
    bool deleted;
  } cases[] = {
      {"plain", false, -1, "", true},
      {"flagged", true, -1, "", false},
      {"lasting-clip", false, 0, "cam", false},
      {"future-clip", false, s.now() + 3600000, "cam", false},
      {"expired-clip", false, s.now() - 1, "cam", true},
      {"other-camera-clip", false, 0, "other", true},
  };
  int64_t offset = 0;
  for (const Case& c : cases) {
    offset += 10000;  // each case its own time range
    s.addSegment(c.id, {.endAgo = ago + offset, .isProtected = c.isProtected});
    if (c.expires >= 0) s.protect("p-" + c.id, c.protectionCamera, ago + offset + 2000, ago + offset + 1000, c.expires);
  }
  s.addSegment("young", {.endAgo = kDay - 60000});

  s.service().maintenance();
  for (const Case& c : cases) EXPECT_EQ(s.indexed(c.id), !c.deleted) << c.id;
  EXPECT_TRUE(s.indexed("young"));
  // The expired hold is gone; the lasting and future ones stay.
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM clip_protections WHERE id='p-expired-clip'"), 0);
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM clip_protections"), 3);
}

TEST(Maintenance, QuotaDeletesOldestRetainedFootageOnlyUntilMet) {
  StorageFixture s;
  s.putCamera("cam");
  for (int i = 0; i < 5; ++i) {
    s.addSegment("gb" + std::to_string(i), {.endAgo = 600000 - i * 10000, .size = kGB});
  }
  // Neither an age nor a size limit: with free space to spare nothing goes.
  s.retention(0, 0, false);
  s.service().maintenance();
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM segments"), 5);

  s.retention(0, 3.5, false);
  s.service().maintenance();
  EXPECT_FALSE(s.indexed("gb0"));
  EXPECT_FALSE(s.indexed("gb1"));
  for (const char* id : {"gb2", "gb3", "gb4"}) EXPECT_TRUE(s.indexed(id)) << id;
  EXPECT_EQ(s.service().blockedReason(), "");
  EXPECT_LT(s.service().diskUsage(), static_cast<int64_t>(3.5 * kGB));
}

// Protected footage alone exceeds the quota. A full batch that deleted
// something decides nothing; the short batch after it finds storage full.
TEST(Maintenance, UnreachableQuotaBlocksAfterAShortBatchAndRaisingItResumes) {
  StorageFixture s;
  s.putCamera("cam");
  s.retention(0, 50, false);
  s.addSegment("keep1", {.endAgo = 9000000, .size = 100 * kGB, .isProtected = true});
  s.addSegment("keep2", {.endAgo = 8000000, .size = 100 * kGB, .isProtected = true});
  {
    Store::Conn c(s.store());
    auto tx = sqlite::Tx::begin(*c);
    ASSERT_TRUE(tx);
    for (int i = 0; i < 300; ++i) {
      const std::string id = fmt::format("d{:03d}", i);
      const int64_t end = s.now() - 7000000 + i * 4000;
      ASSERT_TRUE(c->exec("INSERT INTO segments VALUES(?,'cam',?,?,?,?,0,1)", id, s.data("nowhere/" + id), end - 4000,
                          end, kGB));
    }
    ASSERT_TRUE(tx->commit());
  }
  auto entries = [&] {
    return s.count("SELECT COUNT(*) FROM activity_logs WHERE event_key='storage-full' AND level='error' "
                   "AND category='Storage' AND camera_id='' AND message='" + kFull + "'");
  };

  s.service().maintenance();
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM segments"), 2 + 44);
  EXPECT_EQ(s.service().blockedReason(), "");
  EXPECT_EQ(entries(), 0);

  s.service().maintenance();
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM segments"), 2);
  EXPECT_EQ(s.service().blockedReason(), kFull);
  EXPECT_EQ(entries(), 1);

  s.service().maintenance();  // nothing to delete: still full, no new entry or occurrence
  EXPECT_EQ(s.service().blockedReason(), kFull);
  EXPECT_EQ(s.count("SELECT SUM(occurrences) FROM activity_logs WHERE event_key='storage-full'"), 1);

  s.retention(0, 300, false);
  s.service().maintenance();
  EXPECT_EQ(s.service().blockedReason(), "");
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM activity_logs WHERE event_key='storage-full' AND resolved_at>0 AND "
                    "resolution='Space is available; recording can resume.'"),
            1);
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM segments"), 2);
}

// Under 256 MiB of free space every unprotected retained recording and the
// cache go, young buffer footage and protected footage stay, and recording
// stops because space stays low.
TEST(Maintenance, LowSpaceDeletesForSpaceButNeverBufferOrProtectedFootage) {
  morvane::testing::Tmpfs disk(64 << 20);
  if (!disk.ok()) GTEST_SKIP() << "mounting a tmpfs needs root";
  StorageFixture s(disk.file("data"));
  s.putCamera("cam");
  s.retention(30, 20, false);
  const std::string recent = s.addSegment("recent", {.endAgo = 60000});
  s.addSegment("older", {.endAgo = 120000});
  s.addSegment("flagged", {.endAgo = 180000, .isProtected = true});
  s.addSegment("buffer", {.endAgo = 1000, .retained = false, .reason = "buffer"});
  const std::string cached = s.data("cache/recent-compat.mp4");
  writeFile(cached, "copy");
  ASSERT_TRUE(s.store().Artifact(cached, "recent", 4));

  s.service().maintenance();
  EXPECT_FALSE(s.indexed("recent"));
  EXPECT_FALSE(fs::exists(recent));
  EXPECT_FALSE(s.indexed("older"));
  EXPECT_FALSE(fs::exists(cached));
  EXPECT_TRUE(s.indexed("flagged"));
  EXPECT_TRUE(s.indexed("buffer"));
  EXPECT_EQ(s.service().blockedReason(), kFull);
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM activity_logs WHERE event_key='storage-full' AND resolved_at=0"), 1);
}

TEST(Maintenance, CacheGoesWhenOldOrOverItsLimitOldestFirst) {
  StorageFixture s;
  s.retention(7, 20, false);
  struct Entry {
    std::string name;
    int64_t size;
    int64_t createdAgo;
    bool kept;
  } entries[] = {
      {"stale.mp4", 10, 700000, false},              // older than 10 minutes
      {"big-old.mp4", 400 << 20, 300000, false},     // oldest of a cache over 512 MiB
      {"big-new.mp4", 300 << 20, 200000, true},      // the cache fits once the older one is gone
      {"small-new.mp4", 10, 100000, true},
  };
  for (const Entry& e : entries) {
    writeFile(s.data("cache/" + e.name), "x");
    testing::mustExec(s.store(), "INSERT INTO artifacts VALUES(?,NULL,?,?)", s.data("cache/" + e.name), e.size,
                      s.now() - e.createdAgo);
  }
  // Thumbnails are not cache files, however old.
  writeFile(s.data("thumbnails/a.jpg"), "x");
  testing::mustExec(s.store(), "INSERT INTO artifacts VALUES(?,NULL,1,1)", s.data("thumbnails/a.jpg"));

  s.service().maintenance();
  for (const Entry& e : entries) {
    EXPECT_EQ(fs::exists(s.data("cache/" + e.name)), e.kept) << e.name;
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM artifacts WHERE path='" + s.data("cache/" + e.name) + "'"), e.kept ? 1 : 0)
        << e.name;
  }
  EXPECT_TRUE(fs::exists(s.data("thumbnails/a.jpg")));
}

// A queued file is kept while a temporary hold covers its lease, and a
// removal that fails leaves it queued and counted until it succeeds.
TEST(FileCollector, LeasesAndFailedRemovalsKeepPathsQueued) {
  StorageFixture s;
  s.putCamera("cam");
  struct Queued {
    std::string name;
    int64_t holdExpires;  // -1: no hold over its lease
    bool collected;
  } cases[] = {
      {"free.mkv", -1, true},
      {"held.mkv", s.now() + 3600000, false},
      {"lapsed.mkv", s.now() - 1, true},
      {"lasting.mkv", 0, true},  // only temporary holds keep a lease
  };
  int64_t ago = 0;
  for (const Queued& q : cases) {
    ago += 10000;  // each lease its own time range
    const std::string path = s.data("recordings/" + q.name);
    writeFile(path, "x");
    testing::mustExec(s.store(), "INSERT INTO file_gc VALUES(?)", path);
    testing::mustExec(s.store(), "INSERT INTO artifacts VALUES(?,NULL,1000,1)", path);
    testing::mustExec(s.store(), "INSERT INTO file_gc_leases VALUES(?,'cam',?,?)", path, s.now() - ago - 4000,
                      s.now() - ago);
    if (q.holdExpires >= 0) s.protect("hold-" + q.name, "cam", ago + 3000, ago + 1000, q.holdExpires);
  }
  // A non-empty directory where a file was queued cannot be unlinked.
  const std::string stuck = s.data("recordings/stuck.mkv");
  ASSERT_TRUE(base::makeDirs(stuck));
  writeFile(stuck + "/inside", "x");
  testing::mustExec(s.store(), "INSERT INTO file_gc VALUES(?)", stuck);
  testing::mustExec(s.store(), "INSERT INTO artifacts VALUES(?,NULL,7777777,1)", stuck);

  s.service().maintenance();
  for (const Queued& q : cases) {
    const std::string path = s.data("recordings/" + q.name);
    EXPECT_EQ(fs::exists(path), !q.collected) << q.name;
    EXPECT_EQ(s.count("SELECT COUNT(*) FROM file_gc WHERE path='" + path + "'"), q.collected ? 0 : 1) << q.name;
  }
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM file_gc WHERE path='" + stuck + "'"), 1);
  const int64_t counted = s.service().diskUsage();
  EXPECT_GE(counted, 7777777);

  fs::remove_all(stuck);
  s.service().maintenance();
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM file_gc WHERE path='" + stuck + "'"), 0);
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM artifacts WHERE path='" + stuck + "'"), 0);
  EXPECT_LT(s.service().diskUsage(), counted - 7000000);
}

// Removing an archive takes its packed segments, their derived files and
// the archive file, and the running total returns to what it was.
TEST(RemoveSegment, AnArchiveGoesWithItsSegmentsAndDerivedFiles) {
  StorageFixture s;
  s.putCamera("cam");
  s.retention(1, 0, false);
  const int64_t baseline = s.count("SELECT bytes FROM totals");
  const int64_t end = s.now() - 3 * kDay;
  const std::string archive = s.data("recordings/cam-hour.mkv");
  writeFile(archive, "archive");
  testing::mustExec(s.store(), "INSERT INTO archives VALUES('arch',?,'cam',?,?,5000,'hour')", archive, end - 8000,
                    end);
  for (const char* id : {"a1", "a2"}) s.addSegment(id, {.endAgo = 3 * kDay + 1000, .size = 2500});
  testing::mustExec(s.store(), "UPDATE segment_media SET archive_id='arch' WHERE segment_id IN ('a1','a2')");
  testing::mustExec(s.store(), "UPDATE segments SET path=? WHERE id IN ('a1','a2')", archive);
  const std::string thumb = s.data("thumbnails/a1.jpg");
  writeFile(thumb, "jpg");
  ASSERT_TRUE(s.store().Artifact(thumb, "a1", 3));

  s.service().maintenance();
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM archives"), 0);
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM segments"), 0);
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM segment_media"), 0);
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM artifacts"), 0);
  EXPECT_EQ(s.count("SELECT COUNT(*) FROM file_gc"), 0);
  EXPECT_FALSE(fs::exists(archive));
  EXPECT_FALSE(fs::exists(thumb));
  EXPECT_EQ(s.count("SELECT bytes FROM totals"), baseline);
}

}  // namespace
}  // namespace morvane::nvr
