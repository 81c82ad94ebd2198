// Playback and stills with the real recorder, relay and ffmpeg on the
// synthetic camera: the recorder's background still with its artifact row
// and the camera preview, a window playlist that ffmpeg plays to the end,
// and the whole-file routes. The index is read with the sqlite3 program.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "support/nvr_process.h"
#include "support/nvr_sql.h"

namespace morvane {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using testing::eventually;
using testing::NvrProcess;
using testing::count;
using testing::sql;

size_t occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST(NvrPlayback, SyntheticRecordingPlaysBackAndGetsStills) {
  NvrProcess nvr({"-synthetic"});
  ASSERT_EQ(nvr.waitForStart(), "ready") << nvr.log();
  const std::string data = nvr.data();
  ASSERT_TRUE(eventually(45s, [&] { return count(data, "SELECT COUNT(*) FROM segments") >= 3; })) << nvr.log();

  // The recorder rendered a still for its first retained segment and, within
  // the first minute, no other: one render a minute per camera.
  const std::string stillRows =
      "SELECT a.path,a.segment_id FROM artifacts a WHERE a.path LIKE '%/thumbnails/%'";
  ASSERT_TRUE(eventually(20s, [&] { return !sql(data, stillRows).empty(); })) << nvr.log();
  auto stills = sql(data, stillRows);
  ASSERT_EQ(stills.size(), 1u) << stills.back();
  const std::string firstID = sql(data, "SELECT id FROM segments ORDER BY start LIMIT 1").at(0);
  const std::string still = data + "/thumbnails/" + firstID + ".jpg";
  EXPECT_EQ(stills[0], still + "|" + firstID);
  auto preview = nvr.get("/api/cameras/demo/preview.jpg");
  EXPECT_EQ(preview.status, 200);
  EXPECT_EQ(preview.header("Content-Type"), "image/jpeg");
  EXPECT_EQ(preview.body, testing::readFile(still));

  // A playlist over the recorded window lists every segment and plays.
  auto bounds = sql(data, "SELECT MIN(start),MAX(end),COUNT(*) FROM segments WHERE retained=1");
  ASSERT_EQ(bounds.size(), 1u);
  int64_t from = 0, to = 0, segments = 0;
  ASSERT_EQ(std::sscanf(bounds[0].c_str(), "%ld|%ld|%ld", &from, &to, &segments), 3) << bounds[0];
  const std::string playlist = fmt::format("/api/cameras/demo/playback.m3u8?from={}&to={}", from, to);
  auto list = nvr.get(playlist);
  ASSERT_EQ(list.status, 200) << list.body;
  EXPECT_EQ(occurrences(list.body, "#EXTINF:"), static_cast<size_t>(segments)) << list.body;
  EXPECT_EQ(occurrences(list.body, "#EXT-X-DISCONTINUITY\n"), static_cast<size_t>(segments - 1));
  EXPECT_NE(list.body.find("#EXT-X-ENDLIST\n"), std::string::npos);

  auto played = base::command(base::Context::background().withTimeout(90s), "ffmpeg",
                              {"-hide_banner", "-loglevel", "error", "-nostdin", "-i", nvr.url(playlist), "-f", "null",
                               "-"})
                    .stderrCapture()
                    .start();
  ASSERT_TRUE(played) << played.error().message();
  auto exit = played->wait();
  ASSERT_TRUE(exit);
  EXPECT_TRUE(exit->success()) << exit->text() << ": " << played->stderrSample() << nvr.log();
  EXPECT_TRUE(fs::exists(data + "/cache/" + firstID + ".fmp4"));

  // play and stream.ts answer with their whole cache files.
  for (const char* route : {"play", "stream.ts"}) {
    auto r = nvr.get("/api/recordings/" + firstID + "/" + route);
    ASSERT_EQ(r.status, 200) << route << ": " << r.body;
    const std::string file = data + "/cache/" + firstID + (std::string(route) == "play" ? ".mp4" : ".ts");
    EXPECT_EQ(r.header("Content-Length"), std::to_string(fs::file_size(file))) << route;
    EXPECT_EQ(r.body, testing::readFile(file)) << route;
  }
}

}  // namespace
}  // namespace morvane
