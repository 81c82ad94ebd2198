// Finding the motion helper and its version check, with the built helper and
// with scripts that answer "--version" in every wrong way.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "nvr/motion/discover_motion.h"
#include "support/temp_dir.h"

namespace morvane::nvr {
namespace {

void writeProgram(const std::string& path, const std::string& body) {
  testing::writeFile(path, "#!/bin/sh\n" + body);
  ::chmod(path.c_str(), 0700);
}

// Runs the helper built into MORVANE_BIN_DIR, so its real answer is checked: the version must be
// non-empty and a single word, with no space or newline.
TEST(DiscoverMotion, VersionOfTheBuiltHelper) {
  std::string v = motionHelperVersion(base::Context::background(), std::string(MORVANE_BIN_DIR) + "/morvane-motion");
  EXPECT_FALSE(v.empty());
  EXPECT_EQ(v.find_first_of(" \n"), std::string::npos) << v;
}

TEST(DiscoverMotion, VersionCheck) {
  // The 31- and 32-character versions pin the limit: 31 characters are accepted, while 32 give the
  // empty result.
  const std::string v31(31, 'v'), v32(32, 'v');
  struct Case {
    const char* name;
    std::string body;
    std::string want;
  } cases[] = {
      {"plain", "echo 'morvane-motion-v1 4.6.0'\n", "4.6.0"},
      {"spread over white space", "printf '\\t morvane-motion-v1\\n\\n4.6.0  '\n", "4.6.0"},
      {"31 characters", "echo morvane-motion-v1 " + v31 + "\n", v31},
      {"32 characters", "echo morvane-motion-v1 " + v32 + "\n", ""},
      {"other tag", "echo 'morvane-motion-v2 4.6.0'\n", ""},
      {"three words", "echo 'morvane-motion-v1 4.6.0 extra'\n", ""},
      {"tag alone", "echo 'morvane-motion-v1'\n", ""},
      {"failed run", "echo 'morvane-motion-v1 4.6.0'\nexit 1\n", ""},
      {"answers only to --version", "[ \"$1\" = --version ] || exit 0\necho 'morvane-motion-v1 4.6.0'\n", "4.6.0"},
      {"too slow", "echo 'morvane-motion-v1 4.6.0'\nexec sleep 30\n", ""},
  };
  testing::TempDir dir;
  // The one path is rewritten for each case, and each call runs the script afresh.
  const std::string path = dir.file("helper");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeProgram(path, c.body);
    // "failed run" shows that a right answer with a non-zero exit counts as none. "too slow"
    // prints a right answer and then keeps running, so it also gives "". The answer is accepted
    // only when the helper ends in time.
    EXPECT_EQ(motionHelperVersion(base::Context::background(), path), c.want);
  }
  // A helper that does not exist gives the empty string like any other wrong answer.
  EXPECT_EQ(motionHelperVersion(base::Context::background(), dir.file("missing")), "");
}

// bin/morvane-motion under the working directory comes before the search
// path; only executable files count. The process's directory and PATH are
// restored afterwards.
TEST(DiscoverMotion, SearchOrder) {
  testing::TempDir dir;
  const std::string work = dir.file("work"), path = dir.file("path");
  std::filesystem::create_directories(work + "/bin");
  std::filesystem::create_directories(path);
  const std::string oldDir = std::filesystem::current_path();
  // getenv returns null when PATH is unset, so an empty string is kept for the restore.
  const char* oldPath = ::getenv("PATH");
  const std::string savedPath = oldPath != nullptr ? oldPath : "";
  // The directory is changed so the relative bin/morvane-motion resolves under work.
  ASSERT_EQ(::chdir(work.c_str()), 0);
  ::setenv("PATH", ("/nonexistent:" + path).c_str(), 1);

  // Nothing is found in either place, so the result is empty.
  EXPECT_EQ(findMotionHelper(), "");
  writeProgram(path + "/morvane-motion", "exit 0\n");
  // The missing "/nonexistent" entry that comes first in PATH is skipped.
  EXPECT_EQ(findMotionHelper(), path + "/morvane-motion");
  // The file under bin is written without the execute bit, so it is passed over in favour of the
  // PATH copy.
  testing::writeFile(work + "/bin/morvane-motion", "not executable");
  EXPECT_EQ(findMotionHelper(), path + "/morvane-motion");
  ::chmod((work + "/bin/morvane-motion").c_str(), 0700);
  // Once executable, the working-directory copy wins, and it is returned as the relative path
  // rather than an absolute one.
  EXPECT_EQ(findMotionHelper(), "bin/morvane-motion");

  ::setenv("PATH", savedPath.c_str(), 1);
  ASSERT_EQ(::chdir(oldDir.c_str()), 0);
}

}  // namespace
}  // namespace morvane::nvr
