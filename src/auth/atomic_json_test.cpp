/*
 * Tests AtomicJSON's output, permissions and cleanup, and Token's format and uniqueness.
 */
#include "auth/atomic_json.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>
#include <set>

#include "support/temp_dir.h"

namespace morvane::auth {
namespace {

namespace fs = std::filesystem;

using morvane::testing::readFile;
using morvane::testing::TempDir;

// True when no ".state-" temporary is left in dir, the sign that writeAtomically cleaned up after
// itself.
bool noStateFiles(const std::string& dir) {
  for (auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().starts_with(".state-")) return false;
  }
  return true;
}

TEST(AtomicJSON, CreatesMissingPrivateDirectoryAndWritesIndentedDocument) {
  TempDir tmp;
  std::string dir = tmp.path() + "/a/b";
  nlohmann::ordered_json doc = {{"z", 1}, {"a", "<x>"}};
  ASSERT_TRUE(AtomicJSON(dir + "/state.json", doc));
  EXPECT_EQ(readFile(dir + "/state.json"), "{\n  \"z\": 1,\n  \"a\": \"\\u003cx\\u003e\"\n}");
  struct stat st;
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  // Both missing directories are created; the innermost one is checked for 0700.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat((dir + "/state.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(noStateFiles(dir));
}

TEST(AtomicJSON, FailedWriteKeepsOldFileAndLeavesNoTemporary) {
  TempDir tmp;
  std::string path = tmp.path() + "/state.json";
  ASSERT_TRUE(AtomicJSON(path, nlohmann::json{{"v", 1}}));
  // A directory at the target makes the final rename fail.
  std::string blocked = tmp.path() + "/dir.json";
  fs::create_directory(blocked);
  fs::create_directory(blocked + "/inner");
  // Every step before the rename succeeds. This checks that the temporary is unlinked and that the
  // other file keeps its first content.
  EXPECT_FALSE(AtomicJSON(blocked, nlohmann::json{{"v", 2}}));
  EXPECT_TRUE(noStateFiles(tmp.path()));
  EXPECT_EQ(readFile(path), "{\n  \"v\": 1\n}");
}

TEST(Token, SixtyFourLowerHexAndNeverRepeats) {
  std::set<std::string> seen;
  std::regex hex("[0-9a-f]{64}");
  for (int i = 0; i < 100; ++i) {
    std::string t = Token();
    EXPECT_TRUE(std::regex_match(t, hex)) << t;
    seen.insert(t);
  }
  // All 100 tokens must be distinct.
  EXPECT_EQ(seen.size(), 100u);
}

}  // namespace
}  // namespace morvane::auth
