// The helper engines' client: NativeDetector driving the built morvane-motion
// program, and small shell-script helpers that break the protocol in each way
// the client must refuse (wrong handshake, bad replies, silence, a closed
// input).
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include "nvr/motion/native_detector.h"
#include "support/temp_dir.h"

namespace morvane::nvr {
namespace {

using Bytes = std::vector<uint8_t>;

const std::string kHelper = std::string(MORVANE_BIN_DIR) + "/morvane-motion";
constexpr char kHandshake[] = "echo 'morvane-motion-v1 test'\n";
constexpr char kReadPicture[] = "head -c 14400 >/dev/null\n";

// A helper program made of a shell script body.
std::string fakeHelper(const testing::TempDir& dir, const std::string& body) {
  static int n = 0;
  std::string path = dir.file("helper" + std::to_string(++n));
  testing::writeFile(path, "#!/bin/sh\n" + body);
  ::chmod(path.c_str(), 0700);
  return path;
}

Camera engine(const char* name) {
  Camera c;
  c.MotionEngine = name;
  return c;
}

Bytes picture(uint8_t grey, int left = 0, int top = 0, int width = 0, int height = 0) {
  Bytes p(kPictureBytes, grey);
  for (int y = top; y < top + height; y++) {
    for (int x = left; x < left + width; x++) p[y * kPictureWidth + x] = 250;
  }
  return p;
}

bool gone(int pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

// The real helper through the client: the handshake, 20 pictures of warm-up,
// then a moving square found with its box.
TEST(NativeDetector, DrivesTheHelper) {
  for (const char* name : {"mog2", "knn"}) {
    SCOPED_TRACE(name);
    auto d = newMotionDetector(base::Context::background(), kHelper, engine(name));
    ASSERT_TRUE(d) << d.error().message();
    const int pid = (*d)->PID();
    ASSERT_GT(pid, 0);
    EXPECT_FALSE(gone(pid));
    EXPECT_EQ(::getpriority(PRIO_PROCESS, pid), 10);
    for (int i = 1; i <= 21; i++) {
      auto s = (*d)->Step(picture(70));
      ASSERT_TRUE(s) << "picture " << i << ": " << s.error().message();
      EXPECT_EQ(s->Ready, i == 21) << "picture " << i;
      EXPECT_FALSE(s->Active) << "picture " << i;
    }
    auto s = (*d)->Step(picture(70, 40, 60, 12, 12));
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_TRUE(s->Ready);
    EXPECT_TRUE(s->Active);
    EXPECT_DOUBLE_EQ(s->Score, 1);  // 144 of 14,400 pixels
    EXPECT_EQ(s->Box, (std::array<int, 4>{40, 60, 12, 12}));
    EXPECT_GE(s->ProcessMS, 0);

    auto bad = (*d)->Step(Bytes(100));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "invalid motion frame");

    (*d)->Close();
    EXPECT_TRUE(gone(pid));
    (*d)->Close();
  }
}

TEST(NativeDetector, PassesTheCameraSettings) {
  testing::TempDir dir;
  const std::string args = dir.file("args");
  const std::string helper = fakeHelper(dir, "echo \"$@\" >" + args + "\n" + kHandshake + "exec cat >/dev/null\n");
  Camera camera = engine("knn");
  camera.Sensitivity = 35;
  camera.MotionMinArea = 0;  // the default, 0.15
  camera.Zones.assign(kZoneCells, false);
  camera.Zones[0] = camera.Zones[9] = camera.Zones[47] = true;
  auto d = newMotionDetector(base::Context::background(), helper, camera);
  ASSERT_TRUE(d) << d.error().message();
  (*d)->Close();
  std::string zones(kZoneCells, '0');
  zones[0] = zones[9] = zones[47] = '1';
  EXPECT_EQ(testing::readFile(args), "knn 35 0.15 " + zones + "\n");
}

TEST(NativeDetector, HelperArguments) {
  struct Case {
    double minArea;
    std::vector<bool> zones;
    std::vector<std::string> want;
  } cases[] = {
      {25, std::vector<bool>(kZoneCells, true), {"mog2", "60", "25", std::string(kZoneCells, '1')}},
      {0.05, {true, false, true}, {"mog2", "60", "0.05", "101" + std::string(kZoneCells - 3, '0')}},
      {2.5, std::vector<bool>(60, true), {"mog2", "60", "2.5", std::string(kZoneCells, '1')}},
  };
  for (const Case& c : cases) {
    Camera camera = engine("mog2");
    camera.MotionMinArea = c.minArea;
    camera.Zones = c.zones;
    EXPECT_EQ(motionHelperArguments(camera), c.want) << c.minArea;
  }
}

// Every reply must have 8 words in range with the box inside 160 x 90.
TEST(NativeDetector, RepliesAreValidated) {
  const std::string invalid = "invalid motion engine response";
  struct Case {
    const char* reply;
    std::string error;  // empty: accepted
  } cases[] = {
      {"0.520833 1 1 412 40 15 12 7", ""},
      {"100 0 1 2000000 0 0 160 90", ""},
      {"0 0 0 0 0 0 0 0", ""},
      {"0.5 1 1 412 40 15 12", invalid},
      {"0.5 1 1 412 40 15 12 7 0", invalid},
      {"100.5 1 1 412 40 15 12 7", invalid},
      {"NaN 1 1 412 40 15 12 7", invalid},
      {"-0.5 1 1 412 40 15 12 7", invalid},
      {"0.5 2 1 412 40 15 12 7", invalid},
      {"0.5 1 -1 412 40 15 12 7", invalid},
      {"0.5 1 1 2000001 40 15 12 7", invalid},
      {"0.5 1 1 -1 40 15 12 7", invalid},
      {"0.5 1 1 412 150 15 11 7", invalid},
      {"0.5 1 1 412 40 85 12 6", invalid},
      {"0.5 1 1 412 -1 15 12 7", invalid},
      {"0.5 1 1 412 9223372036854775807 15 9223372036854775807 7", invalid},
      {"0.5 1 1 412 40 15 1.5 7", invalid},
      {"0.5 one 1 412 40 15 12 7", invalid},
      {"", invalid},
  };
  testing::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    std::string helper =
        fakeHelper(dir, std::string(kHandshake) + kReadPicture + "echo '" + c.reply + "'\nexec cat >/dev/null\n");
    auto d = newMotionDetector(base::Context::background(), helper, engine("mog2"));
    ASSERT_TRUE(d) << d.error().message();
    auto s = (*d)->Step(picture(0));
    if (c.error.empty()) {
      EXPECT_TRUE(s) << s.error().message();
    } else {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().message(), c.error);
    }
  }
  // The fields of an accepted reply.
  std::string helper =
      fakeHelper(dir, std::string(kHandshake) + kReadPicture + "echo ' 4.5  1 0 1500 3 4 5 6 '\nexec cat >/dev/null\n");
  auto d = newMotionDetector(base::Context::background(), helper, engine("mog2"));
  ASSERT_TRUE(d) << d.error().message();
  auto s = (*d)->Step(picture(0));
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->Score, 4.5);
  EXPECT_TRUE(s->Active);
  EXPECT_FALSE(s->Ready);
  EXPECT_EQ(s->ProcessMS, 1.5);
  EXPECT_EQ(s->Box, (std::array<int, 4>{3, 4, 5, 6}));
}

// A wrong tag, a tag without a version, an early exit and 2 s of silence all
// fail the handshake, and the helper is stopped.
TEST(NativeDetector, HandshakeFailures) {
  struct Case {
    const char* name;
    const char* body;
  } cases[] = {
      {"other protocol", "echo 'morvane-motion-v2 4.6.0'\n"},
      {"tag alone", "echo 'morvane-motion-v1'\n"},
      {"no blank", "echo 'morvane-motion-v14.6.0'\n"},
      {"exits", "exit 0\n"},
      {"silent", ""},
  };
  testing::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string pidFile = dir.file("pid");
    // The script stays alive until it is stopped, after what it printed.
    std::string helper = fakeHelper(dir, "echo $$ >" + pidFile + "\n" + c.body + "exec sleep 30\n");
    const auto start = base::Clock::now();
    auto d = newMotionDetector(base::Context::background(), helper, engine("knn"));
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().message(), "OpenCV motion helper handshake failed");
    EXPECT_LT(base::Clock::now() - start, std::chrono::seconds(10));
    int pid = std::stoi(testing::readFile(pidFile));
    EXPECT_TRUE(gone(pid)) << pid;
  }
}

// A helper that stops answering, answers too much or stops reading ends the
// step within the 2-second deadline instead of holding the session.
TEST(NativeDetector, StepFailures) {
  const std::string longLine(300, '1');
  struct Case {
    const char* name;
    std::string body;
    const char* error;
  } cases[] = {
      {"silent", std::string(kHandshake) + "exec sleep 30\n", "motion engine did not respond"},
      {"line over 256 bytes", std::string(kHandshake) + kReadPicture + "echo " + longLine + "\nexec cat >/dev/null\n",
       "motion engine did not respond"},
      {"output ends", std::string(kHandshake) + kReadPicture + "exec sleep 30 >/dev/null\n",
       "motion engine did not respond"},
      {"input closed", std::string("exec 0<&-\n") + kHandshake + "exec sleep 30\n", "motion engine input failed"},
      // Replies in advance but never reads: once the pipe is full, a picture
      // cannot be written.
      {"not reading",
       std::string(kHandshake) + "i=0; while [ $i -lt 50 ]; do echo '0 0 0 0 0 0 0 0'; i=$((i+1)); done\nexec sleep 30\n",
       "motion engine input failed"},
  };
  testing::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string helper = fakeHelper(dir, c.body);
    auto d = newMotionDetector(base::Context::background(), helper, engine("mog2"));
    ASSERT_TRUE(d) << d.error().message();
    // Only the helper that replies in advance gets through a few steps (as
    // many as its input pipe holds pictures) before the failing one.
    Result<MotionSample> s;
    base::Clock::time_point start;
    for (int i = 0; i < 50 && s; i++) {
      start = base::Clock::now();
      s = (*d)->Step(picture(0));
    }
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), c.error);
    EXPECT_LT(base::Clock::now() - start, std::chrono::seconds(10));
    const int pid = (*d)->PID();
    (*d)->Close();
    EXPECT_TRUE(gone(pid));
  }
}

}  // namespace
}  // namespace morvane::nvr
