// Start-up recovery over a data directory holding what a crash leaves
// behind: whole segments, a segment cut off before its duration was written,
// an unreadable fragment, and files recovery must leave alone.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "base/files.h"
#include "base/process.h"
#include "nvr/core/service_testing.h"
#include "startup/tracker.h"
#include "support/temp_dir.h"

namespace morvane::nvr {
namespace {

using namespace std::chrono_literals;
using morvane::testing::writeFile;
using testing::ServiceFixture;

// A short H.264 clip; live Matroska leaves the container duration unwritten,
// as a segment cut off by a crash does, while its packets are all there.
void makeClip(const std::string& path, const std::string& seconds, bool live = false) {
  // Parent directories are made first so the output path inside the camera and day folders exists.
  ASSERT_TRUE(base::makeDirs(std::filesystem::path(path).parent_path().string()));
  // lavfi's testsrc2 source produces 10 frames per second with a keyframe every 10 frames, so
  // "3.2" yields 32 frames and a keyframe each second.
  std::vector<std::string> args = {
      "-hide_banner", "-loglevel", "error", "-f",      "lavfi", "-i", "testsrc2=size=96x64:rate=10",
      "-t",           seconds,     "-c:v",  "libx264", "-g",    "10", "-f",
      "matroska"};
  // -live goes just before the output path so it applies to that output.
  if (live) args.insert(args.end(), {"-live", "1"});
  args.push_back(path);
  // ffmpeg is given 30 seconds; a non-zero exit or a timeout turns into the error that fails the
  // assertion.
  auto out = base::command(base::Context::background().withTimeout(30s), "ffmpeg", args).output();
  ASSERT_TRUE(out) << out.error().message();
}

void makeJunk(const std::string& path) {
  ASSERT_TRUE(base::makeDirs(std::filesystem::path(path).parent_path().string()));
  // 3000 bytes of 'x' are not a Matroska file, so recovery can read neither duration nor packets
  // from it.
  writeFile(path, std::string(3000, 'x'));
}

int64_t mtimeMillis(const std::string& path) {
  struct stat info;
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  // Seconds and nanoseconds are combined into Unix milliseconds, truncating below a millisecond:
  // tv_sec 1 and tv_nsec 999999999 give 1999.
  return int64_t{info.st_mtim.tv_sec} * 1000 + info.st_mtim.tv_nsec / 1000000;
}

class Recovery : public ::testing::Test {
 protected:
  Recovery() {
    Camera cam;
    cam.ID = "cam1";
    // Only cam1 is put in the camera map, so the "stranger" folder in the second test belongs to
    // no known camera.
    ServiceProbe::putCamera(*s, cam);
  }

  // The counts the pass leaves in the tracker.
  startup::Counts recover() {
    // Each call begins a new stage, and Stages.back() reads that stage, so the second pass reports
    // only its own counts.
    startup::Begin(tracker.get(), "fragment-recovery");
    s->recoverSegments();
    return startup::Current(tracker.get()).Stages.back().counts;
  }
  int64_t scalar(const std::string& sql, const std::string& arg) {
    Store::Conn c(s->database());
    auto st = c->prepare(sql);
    EXPECT_TRUE(st);
    if (!st) return -1;
    st->bindAll(arg);
    auto row = st->step();
    // Yields -1 when the statement fails to prepare or returns no row, so a missing row never
    // reads as zero.
    return row && *row ? st->int64(0) : -1;
  }
  std::string day(const std::string& name) { return s.data("buffer/cam1/2026-01-01/" + name); }

  morvane::testing::TempDir run;
  std::shared_ptr<startup::Tracker> tracker = startup::Start(run.file("recorder-startup.json"));
  // The members are built in declaration order: run exists before tracker names a file in it, and
  // tracker exists before the fixture's options lambda copies it.
  ServiceFixture s{[this](Options& o) { o.Startup = tracker; }};
};

TEST_F(Recovery, IndexesWholeAndCutOffSegmentsAndSetsUnreadableOnesAside) {
  makeClip(day("r-000000.mkv"), "2");
  // The live clip stands in for a segment cut off by a crash: its packets are complete, but the
  // container duration was never written.
  makeClip(day("r-000001.mkv"), "3.2", /*live=*/true);
  makeJunk(day("r-000002.mkv"));
  // A file under recordings rather than buffer is scanned too, making four scanned files in total.
  makeClip(s.data("recordings/cam1/old-000000.mkv"), "1");
  const int64_t junkSize = 3000;

  auto counts = recover();
  EXPECT_EQ(counts.Scanned, 4);
  // The two whole clips and the cut-off one are Recovered; the junk file is the single Partial.
  EXPECT_EQ(counts.Recovered, 3);
  EXPECT_EQ(counts.Partial, 1);
  EXPECT_EQ(counts.Skipped, 0);

  struct Want {
    std::string id, path;
    int64_t span;
  } wants[] = {{"r-000000", day("r-000000.mkv"), 2000},
               {"r-000001", day("r-000001.mkv"), 3200},
               {"old-000000", s.data("recordings/cam1/old-000000.mkv"), 1000}};
  for (const Want& w : wants) {
    auto seg = s->database().Segment(w.id);
    ASSERT_TRUE(seg) << w.id;
    EXPECT_EQ(seg->CameraID, "cam1");
    EXPECT_EQ(seg->Path, w.path);
    // End comes from the file's modification time, and the span from the media itself: 3200 ms for
    // the live clip even without a written duration.
    EXPECT_EQ(seg->End, mtimeMillis(w.path)) << w.id;
    EXPECT_EQ(seg->End - seg->Start, w.span) << w.id;
    EXPECT_EQ(seg->Size, static_cast<int64_t>(std::filesystem::file_size(w.path)));
    EXPECT_TRUE(seg->Retained);
    EXPECT_FALSE(seg->Protected);
    // Recovered footage carries neither a mode nor a retention reason.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM segment_media WHERE segment_id=? AND mode=''", w.id), 1);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM segment_retention WHERE segment_id=?", w.id), 0);
  }

  // The unreadable fragment is kept, renamed, and accounted for.
  EXPECT_FALSE(std::filesystem::exists(day("r-000002.mkv")));
  // The fragment is renamed with ".partial" appended and its 3000 bytes are left as they were.
  EXPECT_EQ(std::filesystem::file_size(day("r-000002.mkv.partial")), 3000u);
  EXPECT_EQ(
      scalar("SELECT size FROM artifacts WHERE path=? AND segment_id IS NULL", day("r-000002.mkv.partial")),
      junkSize);
  // No segment row exists for the fragment, which is why its artifact row and log entry carry no
  // segment id.
  EXPECT_FALSE(s->database().Segment("r-000002"));
  {
    Store::Conn c(s->database());
    auto st = c->prepare(
        "SELECT level,category,camera_id,segment_id,message FROM activity_logs WHERE "
        "event_key='partial-r-000002'");
    ASSERT_TRUE(st);
    auto row = st->step();
    ASSERT_TRUE(row && *row);
    EXPECT_EQ(st->text(0), "warning");
    EXPECT_EQ(st->text(1), "Recordings");
    EXPECT_EQ(st->text(2), "cam1");
    EXPECT_EQ(st->text(3), "");
    EXPECT_EQ(st->text(4),
              "An interrupted recording could not be recovered. The partial original was retained for "
              "inspection. Fragment: r-000002; observed size: 3000 bytes.");
  }

  // A second pass finds every segment indexed and the fragment set aside.
  counts = recover();
  // The renamed .partial file no longer matches a segment name, so only the three indexed files
  // are scanned, and each is skipped.
  EXPECT_EQ(counts.Scanned, 3);
  EXPECT_EQ(counts.Skipped, 3);
  EXPECT_EQ(counts.Recovered + counts.Partial, 0);
}

TEST_F(Recovery, LeavesFilesItDoesNotOwnUntouched) {
  // Not segment names: neither scanned nor touched.
  makeJunk(day("a-000000.mkv.partial"));
  // The extension test is case-sensitive, so an uppercase .MKV is not a segment name.
  makeJunk(day("b-000000.MKV"));
  // Scanned but not ours to judge: an unknown camera, and a file that
  // cleanup has claimed.
  makeJunk(s.data("buffer/stranger/2026-01-01/c-000000.mkv"));
  // A segment name directly under buffer, outside any camera and day folder, is scanned but left
  // alone.
  makeJunk(s.data("buffer/loose-000000.mkv"));
  makeJunk(day("d-000000.mkv"));
  {
    Store::Conn c(s->database());
    // A file_gc row marks the file as claimed by cleanup, so recovery must not index or rename it.
    ASSERT_TRUE(c->exec("INSERT INTO file_gc(path) VALUES(?)", day("d-000000.mkv")));
  }

  auto counts = recover();
  // The three scanned files are the stranger's, the loose one and the claimed one; the .partial
  // and .MKV files are not counted at all.
  EXPECT_EQ(counts.Scanned, 3);
  EXPECT_EQ(counts.Skipped + counts.Recovered + counts.Partial, 0);
  for (const std::string& path :
       {day("a-000000.mkv.partial"), day("b-000000.MKV"), s.data("buffer/stranger/2026-01-01/c-000000.mkv"),
        s.data("buffer/loose-000000.mkv"), day("d-000000.mkv")}) {
    EXPECT_TRUE(std::filesystem::exists(path)) << path;
    EXPECT_FALSE(std::filesystem::exists(path + ".partial")) << path;
  }
  // Neither an artifact row nor an activity entry may be written for any of these files.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM artifacts WHERE path<>?", ""), 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM activity_logs WHERE event_key<>?", ""), 0);
}

TEST_F(Recovery, AnIndexFailureKeepsTheFileAndReportsIt) {
  makeClip(day("r-000000.mkv"), "1");
  {
    Store::Conn c(s->database());
    ASSERT_TRUE(c->execBatch(
        "CREATE TRIGGER refuse BEFORE INSERT ON segments BEGIN SELECT RAISE(ABORT,'disk on fire'); END"));
  }
  auto counts = recover();
  EXPECT_EQ(counts.Scanned, 1);
  EXPECT_EQ(counts.Recovered + counts.Partial + counts.Skipped, 0);
  // A failed index leaves the file under its own name rather than setting it aside as .partial.
  EXPECT_TRUE(std::filesystem::exists(day("r-000000.mkv")));
  Store::Conn c(s->database());
  auto st = c->prepare(
      "SELECT level,category,camera_id,message FROM activity_logs WHERE "
      "event_key='recording-recovery-r-000000'");
  ASSERT_TRUE(st);
  auto row = st->step();
  ASSERT_TRUE(row && *row);
  EXPECT_EQ(st->text(0), "error");
  EXPECT_EQ(st->text(1), "Recordings");
  EXPECT_EQ(st->text(2), "cam1");
  // The log message is the recovery's own text followed by the index error, which ends with the
  // trigger's RAISE text.
  EXPECT_EQ(
      st->text(3),
      "Could not recover recording index; original kept. Could not update recording index: disk on fire");
}

}  // namespace
}  // namespace morvane::nvr
