// The built morvane-motion program run as a real process and fed crafted grey
// pictures: its command line, handshake, replies and exit statuses.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/process.h"
#include "support/temp_dir.h"

namespace morvane::motion {
namespace {

using namespace std::chrono_literals;

const std::string kHelper = std::string(MORVANE_BIN_DIR) + "/morvane-motion";
const std::string kVersionLine = std::string("morvane-motion-v1 ") + MORVANE_OPENCV_VERSION + "\n";
const std::string kAllZones(48, '1');
constexpr int kWidth = 160, kHeight = 90, kPictureBytes = kWidth * kHeight;
constexpr int kWarmUp = 20;  // replies before the first ready one

struct Box {
  int left = 0, top = 0, width = 0, height = 0;
  bool operator==(const Box&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Box& b) {
  return os << "(" << b.left << ", " << b.top << ", " << b.width << ", " << b.height << ")";
}

// A uniform grey picture with rectangles of another shade on it.
std::string picture(unsigned char background, const std::vector<Box>& rects = {}, unsigned char shade = 250) {
  std::string p(kPictureBytes, char(background));
  for (const Box& r : rects) {
    for (int y = r.top; y < r.top + r.height; y++) {
      for (int x = r.left; x < r.left + r.width; x++) p[y * kWidth + x] = char(shade);
    }
  }
  return p;
}

// One reply line, split into its words.
struct Reply {
  std::string scoreText;
  double score = 0;
  int active = 0, ready = 0;
  long micros = 0;
  Box box;
};

// Parses a reply line the way the recorder accepts it: exactly 8 words, a
// finite score within 0 to 100, flags 0 or 1, microseconds within 0 to
// 2,000,000 and a box inside the 160 x 90 picture. nullopt otherwise.
std::optional<Reply> parseReply(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> w;
  for (std::string word; in >> word;) w.push_back(word);
  if (w.size() != 8) return std::nullopt;
  auto integer = [](const std::string& s, auto* v) {
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), *v);
    return ec == std::errc() && end == s.data() + s.size();
  };
  Reply r;
  r.scoreText = w[0];
  auto [end, ec] = std::from_chars(w[0].data(), w[0].data() + w[0].size(), r.score);
  if (ec != std::errc() || end != w[0].data() + w[0].size()) return std::nullopt;
  if (!integer(w[1], &r.active) || !integer(w[2], &r.ready) || !integer(w[3], &r.micros) ||
      !integer(w[4], &r.box.left) || !integer(w[5], &r.box.top) || !integer(w[6], &r.box.width) ||
      !integer(w[7], &r.box.height)) {
    return std::nullopt;
  }
  bool ok = std::isfinite(r.score) && r.score >= 0 && r.score <= 100 && (r.active == 0 || r.active == 1) &&
            (r.ready == 0 || r.ready == 1) && r.micros >= 0 && r.micros <= 2'000'000 && r.box.left >= 0 &&
            r.box.top >= 0 && r.box.width >= 0 && r.box.height >= 0 && r.box.left + r.box.width <= kWidth &&
            r.box.top + r.box.height <= kHeight;
  if (!ok) return std::nullopt;
  return r;
}

struct HelperRun {
  int exit = -1;
  std::string out;
  std::string err;
};

// Runs the helper to its end with input as its whole standard input.
HelperRun runHelper(const std::vector<std::string>& args, const std::string& input = "") {
  testing::TempDir dir;
  testing::writeFile(dir.file("input"), input);
  int in = ::open(dir.file("input").c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(in, 0);
  HelperRun run;
  auto proc = base::command(base::Context::background().withTimeout(60s), kHelper, args)
                  .stdinFrom(in)
                  .stdoutCapture()
                  .stderrCapture()
                  .start();
  ::close(in);
  EXPECT_TRUE(proc) << proc.error().message();
  if (!proc) return run;
  auto st = proc->wait();
  EXPECT_TRUE(st) << st.error().message();
  if (!st) return run;
  EXPECT_EQ(st->signal, 0);
  run.exit = st->code;
  run.out = proc->output();
  run.err = proc->stderrSample();
  return run;
}

// The replies after the version line, each checked against the recorder's
// acceptance rules.
std::vector<Reply> repliesOf(const HelperRun& run) {
  std::vector<Reply> replies;
  EXPECT_TRUE(run.out.starts_with(kVersionLine)) << run.out;
  std::istringstream in(run.out.substr(std::min(run.out.size(), kVersionLine.size())));
  for (std::string line; std::getline(in, line);) {
    auto r = parseReply(line);
    EXPECT_TRUE(r) << "rejected reply: " << line;
    if (r) replies.push_back(*r);
  }
  EXPECT_TRUE(run.out.ends_with("\n"));
  return replies;
}

TEST(MotionHelper, VersionQuery) {
  HelperRun run = runHelper({"--version"});
  EXPECT_EQ(run.exit, 0);
  EXPECT_EQ(run.out, kVersionLine);
  EXPECT_EQ(run.err, "");
}

// Every command line ends in one of three ways: set up (the version line,
// then exit 0 on an empty input), refused silently (2), or a number that is
// no number at all (1 with the failure message).
TEST(MotionHelper, CommandLines) {
  struct Case {
    std::vector<std::string> args;
    int exit;
  };
  const std::string zones47(47, '1'), zones49(49, '1');
  std::string zonesWith2 = kAllZones;
  zonesWith2[30] = '2';
  const Case cases[] = {
      {{}, 2},
      {{"--help"}, 2},
      {{"--version", "mog2"}, 2},
      {{"mog2", "50", "0.15"}, 2},
      {{"mog2", "50", "0.15", kAllZones, "x"}, 2},
      {{"gmg", "50", "0.15", kAllZones}, 2},
      {{"MOG2", "50", "0.15", kAllZones}, 2},
      {{"mog2", "0", "0.15", kAllZones}, 2},
      {{"knn", "101", "0.15", kAllZones}, 2},
      {{"mog2", "50", "0.04", kAllZones}, 2},
      {{"mog2", "50", "25.5", kAllZones}, 2},
      {{"mog2", "50", "nan", kAllZones}, 2},
      {{"mog2", "50", "inf", kAllZones}, 2},
      {{"mog2", "50", "0.15", zones47}, 2},
      {{"mog2", "50", "0.15", zones49}, 2},
      {{"mog2", "50", "0.15", zonesWith2}, 2},
      {{"mog2", "abc", "0.15", kAllZones}, 1},
      {{"mog2", "", "0.15", kAllZones}, 1},
      {{"mog2", "99999999999", "0.15", kAllZones}, 1},
      {{"mog2", "50", "x", kAllZones}, 1},
      {{"mog2", "50", "1e999", kAllZones}, 1},
      // Numbers are converted before anything is checked.
      {{"gmg", "abc", "0.15", zones47}, 1},
      {{"mog2", "1", "0.05", kAllZones}, 0},
      {{"knn", "100", "25", kAllZones}, 0},
      {{"knn", " 50 percent", "1.5%", kAllZones}, 0},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += "[" + a + "] ";
    SCOPED_TRACE(shown);
    HelperRun run = runHelper(c.args);
    EXPECT_EQ(run.exit, c.exit);
    EXPECT_EQ(run.out, c.exit == 0 ? kVersionLine : "");
    EXPECT_EQ(run.err, c.exit == 1 ? "Motion engine failed\n" : "");
  }
}

// The recorder's way of talking to the helper: the version line before any
// picture, then one picture written and one line read at a time. A square
// moves on every picture, yet the first 20 replies are neither ready nor
// active; from the 21st on they are ready and the square, now moving over
// ground it never covered, is found.
TEST(MotionHelper, WarmUpThenMotionInLockStep) {
  for (const char* engine : {"mog2", "knn"}) {
    SCOPED_TRACE(engine);
    auto proc = base::command(base::Context::background().withTimeout(60s), kHelper,
                              {engine, "80", "0.15", kAllZones})
                    .stdinPipe()
                    .stdoutPipe(256)
                    .start();
    ASSERT_TRUE(proc) << proc.error().message();
    std::string line;
    ASSERT_TRUE(proc->readLine(&line).value_or(false));
    EXPECT_EQ(line + "\n", kVersionLine);

    // The library runs on the calling thread alone.
    int threads = 0;
    for (const auto& t : std::filesystem::directory_iterator("/proc/" + std::to_string(proc->pid()) + "/task")) {
      (void)t;
      threads++;
    }
    EXPECT_EQ(threads, 1);

    int activeAfterWarmUp = 0;
    for (int i = 1; i <= 30; i++) {
      Box square = i <= kWarmUp ? Box{(i * 23) % 140, 5 + (i % 3) * 15, 12, 12} : Box{(i - 21) * 15, 60, 12, 12};
      std::string p = picture(70, {square});
      ASSERT_EQ(::write(proc->stdinFd(), p.data(), p.size()), ssize_t(p.size()));
      ASSERT_TRUE(proc->readLine(&line).value_or(false)) << "no reply to picture " << i;
      auto r = parseReply(line);
      ASSERT_TRUE(r) << "rejected reply: " << line;
      EXPECT_EQ(r->ready, i > kWarmUp ? 1 : 0) << "picture " << i;
      if (i <= kWarmUp) {
        EXPECT_EQ(r->active, 0) << "picture " << i;
      } else if (r->active) {
        activeAfterWarmUp++;
        EXPECT_EQ(r->box, square) << "picture " << i;
      }
    }
    EXPECT_EQ(activeAfterWarmUp, 30 - kWarmUp);

    proc->closeStdin();
    EXPECT_FALSE(proc->readLine(&line).value_or(true));
    auto st = proc->wait();
    ASSERT_TRUE(st);
    EXPECT_TRUE(st->success()) << st->text();
  }
}

TEST(MotionHelper, NoZonesNoMotion) {
  for (const char* engine : {"mog2", "knn"}) {
    SCOPED_TRACE(engine);
    std::string input;
    for (int i = 0; i < 25; i++) input += picture(i % 2 ? 30 : 220, {{i * 5, i * 2, 20, 20}});
    HelperRun run = runHelper({engine, "100", "0.05", std::string(48, '0')}, input);
    EXPECT_EQ(run.exit, 0);
    auto replies = repliesOf(run);
    ASSERT_EQ(replies.size(), 25u);
    for (const Reply& r : replies) {
      EXPECT_EQ(r.scoreText, "0");
      EXPECT_EQ(r.active, 0);
      EXPECT_EQ(r.box, Box{});
    }
  }
}

// After 21 plain pictures learned as background, one picture with bright
// rectangles: which region is reported, its score, and whether it is motion.
TEST(MotionHelper, LargestRegion) {
  std::string onlyCell9(48, '0');
  onlyCell9[9] = '1';  // row 1, column 1: x 20-39, y 15-29
  struct Case {
    const char* name;
    std::string zones;
    const char* minArea;
    std::vector<Box> rects;
    Box box;
    const char* score;
    int active;
    const char* sensitivity = "50";
    unsigned char shade = 250;
  };
  const Case cases[] = {
      {"equal areas: the upper one starts first", kAllZones, "0.15",
       {{10, 60, 10, 10}, {120, 10, 10, 10}}, {120, 10, 10, 10}, "0.694444", 1},
      {"equal areas on the same rows: the left one", kAllZones, "0.15",
       {{100, 40, 10, 10}, {20, 40, 10, 10}}, {20, 40, 10, 10}, "0.694444", 1},
      {"the larger one even when it comes later", kAllZones, "0.15",
       {{10, 5, 10, 10}, {60, 50, 12, 12}, {140, 70, 4, 4}}, {60, 50, 12, 12}, "1", 1},
      {"75 pixels", kAllZones, "0.15", {{40, 15, 15, 5}}, {40, 15, 15, 5}, "0.520833", 1},
      {"cut at the zone border", onlyCell9, "0.15", {{30, 20, 20, 15}}, {30, 20, 10, 10}, "0.694444", 1},
      {"outside the zones", onlyCell9, "0.15", {{60, 40, 20, 20}}, {}, "0", 0},
      {"specks and thin lines are opened away", kAllZones, "0.05",
       {{10, 10, 2, 2}, {50, 5, 1, 60}, {70, 70, 80, 2}}, {}, "0", 0},
      {"9 pixels reach 0.05 %", kAllZones, "0.05", {{80, 40, 3, 3}}, {80, 40, 3, 3}, "0.0625", 1},
      {"21 pixels stay below 0.15 %", kAllZones, "0.15", {{80, 40, 3, 7}}, {80, 40, 3, 7}, "0.145833", 0},
      {"22 pixels reach 0.15 %", kAllZones, "0.15", {{80, 40, 3, 6}, {81, 42, 3, 4}}, {80, 40, 4, 6},
       "0.152778", 1},
      {"3,600 pixels reach 25 %", kAllZones, "25", {{10, 10, 60, 60}}, {10, 10, 60, 60}, "25", 1},
      {"3,540 pixels stay below 25 %", kAllZones, "25", {{10, 10, 59, 60}}, {10, 10, 59, 60}, "24.5833", 0},
      {"a faint change counts at sensitivity 100", kAllZones, "0.15", {{50, 30, 10, 10}}, {50, 30, 10, 10},
       "0.694444", 1, "100", 112},
      {"but not at sensitivity 1", kAllZones, "0.15", {{50, 30, 10, 10}}, {}, "0", 0, "1", 112},
  };
  std::string background;
  for (int i = 0; i < kWarmUp + 1; i++) background += picture(100);
  for (const Case& c : cases) {
    for (const char* engine : {"mog2", "knn"}) {
      SCOPED_TRACE(std::string(c.name) + ", " + engine);
      std::string input = background + picture(100, c.rects, c.shade);
      HelperRun run = runHelper({engine, c.sensitivity, c.minArea, c.zones}, input);
      EXPECT_EQ(run.exit, 0);
      auto replies = repliesOf(run);
      ASSERT_EQ(replies.size(), size_t(kWarmUp + 2));
      EXPECT_EQ(replies[kWarmUp].scoreText, "0");
      const Reply& r = replies.back();
      EXPECT_EQ(r.box, c.box);
      EXPECT_EQ(r.scoreText, c.score);
      EXPECT_EQ(r.active, c.active);
      EXPECT_EQ(r.ready, 1);
    }
  }
}

// The input's end decides the status: at a picture boundary 0, inside a
// picture 2; every whole picture is answered either way.
TEST(MotionHelper, InputEnds) {
  struct Case {
    size_t bytes;
    size_t replies;
    int exit;
  };
  const Case cases[] = {
      {0, 0, 0},
      {3 * kPictureBytes, 3, 0},
      {3 * kPictureBytes + kPictureBytes / 2, 3, 2},
      {1, 0, 2},
  };
  std::string input;
  for (int i = 0; i < 4; i++) input += picture(40 + 50 * i, {{20 * i, 10, 30, 30}});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    HelperRun run = runHelper({"knn", "50", "0.15", kAllZones}, input.substr(0, c.bytes));
    EXPECT_EQ(run.exit, c.exit);
    EXPECT_EQ(repliesOf(run).size(), c.replies);
    EXPECT_EQ(run.err, "");
  }
}

TEST(MotionHelper, FailedOutputEndsTheRun) {
  int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  auto proc = base::command(base::Context::background().withTimeout(60s), kHelper,
                            {"mog2", "50", "0.15", kAllZones})
                  .stdoutTo(full)
                  .stderrCapture()
                  .start();
  ::close(full);
  ASSERT_TRUE(proc) << proc.error().message();
  auto st = proc->wait();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->code, 1) << st->text();
  EXPECT_FALSE(proc->stderrWritten());
}

}  // namespace
}  // namespace morvane::motion
