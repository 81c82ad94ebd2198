// Making a segment durable and indexing it: the recording directory checks,
// the flush, the index insertion and its repeat, and publishing's retries.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <future>

#include "base/files.h"
#include "nvr/core/service_testing.h"
#include "nvr/pipeline/recording_files.h"
#include "support/nvr_process.h"

namespace morvane::nvr {
namespace {

using namespace std::chrono_literals;
using morvane::testing::eventually;
using morvane::testing::writeFile;
using testing::ServiceFixture;

// The id is the file's stem, for example "a-000000"; Size 5 matches the five bytes of "media"
// written by the tests, and reason "continuous" is what the segment_retention check expects.
Segment segmentAt(const std::string& path) {
  Segment s;
  s.RetentionReason = "continuous";
  s.Mode = "continuous";
  s.ID = std::filesystem::path(path).stem().string();
  s.CameraID = "cam1";
  s.Path = path;
  s.Start = 1'700'000'000'000;
  s.End = s.Start + 4000;
  s.Size = 5;
  s.Retained = true;
  return s;
}

// Returns the first column of the first row of a one-parameter query, or -1 when preparing fails
// or no row comes back.
int64_t count(Service& s, const std::string& sql, const std::string& arg) {
  Store::Conn c(s.database());
  auto st = c->prepare(sql);
  EXPECT_TRUE(st) << st.error().message();
  if (!st) return -1;
  st->bindAll(arg);
  auto row = st->step();
  return row && *row ? st->int64(0) : -1;
}

// Paths are judged after normalisation, so "./" and "//" are accepted while ".." that climbs out,
// a relative path and a path elsewhere are refused.
TEST(RecordingFiles, PreparesOnlyDirectoriesInsideTheDataRoot) {
  morvane::testing::TempDir dir;
  const std::string root = dir.file("data");
  ASSERT_TRUE(base::makeDirs(root));
  struct Case {
    std::string dir, root;
    bool ok;
  } cases[] = {
      {root + "/buffer/cam1/2026-01-01", root, true},
      {root + "/buffer/./cam2//2026-01-01/", root + "/", true},
      {root, root, true},
      {dir.file("elsewhere"), root, false},
      {root + "/../escape", root, false},
      {root + "/buffer/../../escape2", root, false},
      {root + "data-sibling", root, false},
      {"buffer/relative", root, false},
  };
  for (const Case& c : cases) {
    auto st = prepareRecordingDirectory(c.dir, c.root);
    EXPECT_EQ(st.has_value(), c.ok) << c.dir;
    if (c.ok) {
      struct stat info;
      ASSERT_EQ(::stat(c.dir.c_str(), &info), 0) << c.dir;
      EXPECT_TRUE(S_ISDIR(info.st_mode));
      // Created directories must have no group or other permission bits.
      EXPECT_EQ(info.st_mode & 0077, 0u) << c.dir;
    } else {
      EXPECT_EQ(st.error().message(), "recording directory is outside storage");
      // A refused directory must not have been created.
      EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(c.dir).lexically_normal())) << c.dir;
    }
  }
}

TEST(RecordingFiles, FlushNamesTheMissingFile) {
  morvane::testing::TempDir dir;
  writeFile(dir.file("a.mkv"), "media");
  EXPECT_TRUE(flushRecording(dir.file("a.mkv")));
  auto st = flushRecording(dir.file("gone.mkv"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "open " + dir.file("gone.mkv") + ": No such file or directory");
}

// The second publish finds an identical row and counts as success; the never callback fails the
// test if any retry happens.
TEST(Indexing, RepeatedPublishKeepsOneRowButADifferentSegmentUnderTheSameIDFails) {
  ServiceFixture s;
  ASSERT_TRUE(s.ok());
  const std::string path = s.data("buffer/a-000000.mkv");
  writeFile(path, "media");
  const Segment seg = segmentAt(path);
  auto never = [] { ADD_FAILURE() << "no retry expected"; };
  const auto ctx = base::Context::background();
  ASSERT_TRUE(s->publishRecording(ctx, flushRecording, never, seg));
  ASSERT_TRUE(s->publishRecording(ctx, flushRecording, never, seg));
  EXPECT_EQ(count(*s, "SELECT COUNT(*) FROM segments WHERE id=?", seg.ID), 1);
  EXPECT_EQ(
      count(*s, "SELECT COUNT(*) FROM segment_retention WHERE segment_id=? AND reason='continuous'", seg.ID),
      1);

  // The same id for another span is a real conflict, not a repeat.
  Segment moved = seg;
  // One extra millisecond at the end makes the stored row differ, so the same id is a conflict.
  moved.End += 1;
  auto st = s->indexRecording(flushRecording, moved);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("Could not update recording index: ")) << st.error().message();

  // The flush comes first: a file that is gone is never indexed.
  Segment gone = segmentAt(s.data("buffer/b-000000.mkv"));
  // The file was never written, so the flush fails before any insert is tried.
  st = s->indexRecording(flushRecording, gone);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "Could not flush recording to disk: open " + gone.Path + ": No such file or directory");
  EXPECT_EQ(count(*s, "SELECT COUNT(*) FROM segments WHERE id=?", gone.ID), 0);
}

// The blocker has the same id but a different path, so each insert fails and the repeat check does
// not match, keeping publishing in its loop.
TEST(Indexing, PublishingRetriesEveryFiveSecondsUntilTheIndexTakesTheSegment) {
  ServiceFixture s;
  ASSERT_TRUE(s.ok());
  Camera cam;
  cam.ID = "cam1";
  ServiceProbe::putCamera(*s, cam);
  const std::string path = s.data("buffer/a-000000.mkv");
  writeFile(path, "media");
  const Segment seg = segmentAt(path);
  // Another file's row under the same id makes every insert fail until it goes.
  Segment blocker = seg;
  blocker.Path = s.data("buffer/other.mkv");
  ASSERT_TRUE(s->database().AddSegment(blocker));

  std::atomic<int> retries{0};
  // Run asynchronously because publishRecording blocks until an insert succeeds.
  auto publishing = std::async(std::launch::async, [&] {
    return s->publishRecording(
        base::Context::background(), flushRecording, [&] { ++retries; }, seg);
  });
  ASSERT_TRUE(eventually(5s, [&] { return ServiceProbe::statusOf(*s, "cam1").State == "error"; }));
  const nvr::Status paused = ServiceProbe::statusOf(*s, "cam1");
  EXPECT_TRUE(paused.Message.starts_with(
      "Recording paused; original files kept. Retrying storage. Could not update recording index: "))
      << paused.Message;
  // Exactly one retry so far, because the next attempt waits five seconds.
  EXPECT_EQ(retries, 1);
  // The test expects the error status to leave one unresolved activity entry keyed "camera-cam1".
  EXPECT_EQ(
      count(*s, "SELECT COUNT(*) FROM activity_logs WHERE event_key=? AND resolved_at=0", "camera-cam1"), 1);
  EXPECT_TRUE(std::filesystem::exists(path));

  {
    Store::Conn c(s->database());
    // Removing the blocking row lets the next attempt insert; 15 s leaves room for the five-second
    // wait.
    ASSERT_TRUE(c->exec("DELETE FROM segments WHERE id=?", seg.ID));
  }
  ASSERT_EQ(publishing.wait_for(15s), std::future_status::ready);
  ASSERT_TRUE(publishing.get());
  auto row = s->database().Segment(seg.ID);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Path, path);
  EXPECT_GE(retries, 1);

  // Cancellation ends the retries with the context's error.
  Segment stuck = segmentAt(s.data("buffer/a-000000.mkv"));
  // A different start under the same id keeps conflicting with the stored row, so only the context
  // can end publishing.
  stuck.Start += 1;
  auto st = s->publishRecording(
      base::Context::background().withTimeout(100ms), flushRecording, [] {}, stuck);
  ASSERT_FALSE(st);
  // The 100 ms deadline interrupts the five-second wait, and the context's deadline error is
  // returned.
  EXPECT_TRUE(st.error().is(ErrorKind::DeadlineExceeded)) << st.error().message();
}

}  // namespace
}  // namespace morvane::nvr
