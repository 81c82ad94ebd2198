/*
 * Tests the account functions and Gate::Open's acceptance rules: a known-answer derivation, the
 * exact written file and its mode, and a table of file contents with the error message each must
 * produce.
 */
#include "auth/account.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "auth/gate.h"
#include "support/temp_dir.h"

namespace morvane::auth {
namespace {

using morvane::testing::readFile;
using morvane::testing::TempDir;
using morvane::testing::writeFile;

const std::string kSalt = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";
const std::string kHash = "0f997a04052e374838c4e6ea3f98cf9dd6d6d79a5321d57c0629c092ce285d89";

// Builds the file text by concatenation, so iterations and username are inserted as raw JSON. This
// lets a case pass a quoted number or an empty string.
std::string accountFile(const std::string& salt, const std::string& hash, const std::string& iterations,
                        const std::string& username = "\"admin\"") {
  return R"({"username": )" + username + R"(, "salt": ")" + salt + R"(", "hash": ")" + hash +
         R"(", "iterations": )" + iterations + "}";
}

TEST(Account, DerivesPBKDF2SHA256With600000Iterations) {
  auto key = deriveKey("correct horse battery", kSalt);
  ASSERT_TRUE(key) << key.error().message();
  // kHash is the expected output for this password and salt; comparing against the salt checks
  // that sameKey can also say no.
  EXPECT_TRUE(sameKey(*key, *decodeKey(kHash)));
  EXPECT_FALSE(sameKey(*key, *decodeKey(kSalt)));
}

TEST(Account, WrittenFileIsPrivateAndReadsBack) {
  TempDir tmp;
  std::string path = tmp.file("state/administrator.json");
  Account a{.Username = "admin", .Salt = kSalt, .Hash = kHash, .Iterations = kIterations};
  ASSERT_TRUE(writeAccount(path, a));
  // The expected text shows the key order, the two-space indentation and the absence of a trailing
  // newline.
  EXPECT_EQ(readFile(path), "{\n  \"username\": \"admin\",\n  \"salt\": \"" + kSalt + "\",\n  \"hash\": \"" + kHash +
                                "\",\n  \"iterations\": 600000\n}");
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mode comes from the temporary file, which is created 0600 and renamed into place.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto back = readAccount(path);
  ASSERT_TRUE(back && *back);
  EXPECT_EQ((*back)->Username, "admin");
  EXPECT_EQ((*back)->Hash, kHash);
}

TEST(Account, OpenAcceptsNoFileOrAValidOneAndRefusesAnythingElse) {
  TempDir tmp;
  std::string path = tmp.file("administrator.json");
  EXPECT_TRUE(Gate::Open(path)) << "a missing file means setup is required";
  EXPECT_TRUE(Gate::Open("")) << "no path: login disabled";

  const std::string badFile = "invalid administrator file; restore its backup";
  const std::string badCredential = "invalid administrator credential";
  struct Case {
    std::string content;
    std::string error;  // empty: opens
  } cases[] = {
      {accountFile(kSalt, kHash, "600000"), ""},
      {accountFile(kSalt, kHash, "100000"), badFile},
      {accountFile(kSalt, kHash, "600000", "\"\""), badFile},
      {accountFile(kSalt, kHash, "\"600000\""), badFile},
      {R"({"username": "admin"})", badFile},
      {"not json", badFile},
      {accountFile(kSalt.substr(0, 32), kHash, "600000"), badCredential},  // a 16-byte salt
      {accountFile(kSalt, kHash + "00", "600000"), badCredential},
      {accountFile(kSalt, "zz" + kHash.substr(2), "600000"), badCredential},
  };
  for (const Case& c : cases) {
    writeFile(path, c.content);
    auto g = Gate::Open(path);
    if (c.error.empty()) {
      EXPECT_TRUE(g) << c.content << ": " << g.error().message();
    } else {
      ASSERT_FALSE(g) << c.content;
      EXPECT_EQ(g.error().message(), c.error) << c.content;
    }
  }

  ASSERT_EQ(::chmod(path.c_str(), 0), 0);
  // Root ignores file permissions, so the unreadable case is checked only for other users.
  if (::geteuid() != 0) {
    EXPECT_FALSE(Gate::Open(path)) << "an unreadable file";
  }
}

}  // namespace
}  // namespace morvane::auth
