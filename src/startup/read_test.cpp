/*
 * Tests Read and Valid. A file written through AtomicJSON reads back to the same JSON. Every
 * malformed or extra-keyed document, oversized file or directory yields the single Invalid
 * message, while open errors keep their own kind and text. Valid's rules on run id, stage count,
 * times, state and phase are checked case by case.
 */
#include <gtest/gtest.h>

#include <functional>

#include "auth/atomic_json.h"
#include "startup/snapshot_json.h"
#include "support/temp_dir.h"
#include "startup/tracker.h"

namespace morvane::startup {
namespace {

using morvane::testing::readFile;
using morvane::testing::writeFile;
using morvane::testing::TempDir;
using nlohmann::ordered_json;

WallTime at(int64_t seconds) { return WallTime(std::chrono::seconds(seconds)); }

// Builds a snapshot that passes Valid: a 24-hex-digit run id, an update time after the start, the
// starting state and two known phases. Each case below changes one thing about it.
Snapshot validSnapshot() {
  Snapshot s;
  s.RunID = "0123456789abcdef01234567";
  s.StartedAt = at(1'700'000'000);
  s.UpdatedAt = at(1'700'000'002);
  s.State = "starting";
  s.ElapsedMS = 2000;
  Stage a;
  a.Phase = "dependencies";
  a.StartedAt = s.StartedAt;
  a.ElapsedMS = 1000;
  a.Complete = true;
  Stage b;
  b.Phase = "listener";
  b.StartedAt = at(1'700'000'001);
  b.ElapsedMS = 1000;
  b.counts.Scanned = 3;
  s.Stages = {a, b};
  s.Tasks = 3;
  s.HeapBytes = 4096;
  s.Database = Database{1, 2, 3};
  return s;
}

TEST(StartupRead, ReturnsTheSnapshotOfAWellFormedFile) {
  TempDir dir;
  std::string path = dir.file("recorder-startup.json");
  ASSERT_TRUE(auth::AtomicJSON(path, toJSON(validSnapshot())));
  auto got = Read(path);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(toJSON(*got), toJSON(validSnapshot()));

  // White space up to exactly the size limit is still one document.
  std::string text = readFile(path);
  // Pads with newlines to exactly 65536 bytes, the largest size Read accepts, and the parser
  // allows white space after the document.
  writeFile(path, text + std::string(65536 - text.size(), '\n'));
  EXPECT_TRUE(Read(path));
}

TEST(StartupRead, RefusesMalformedDocuments) {
  // The document is dumped with indentation, so cutting it in half leaves unclosed brackets.
  const std::string valid = toJSON(validSnapshot()).dump(2);
  auto edited = [](std::function<void(ordered_json&)> edit) {
    ordered_json doc = toJSON(validSnapshot());
    edit(doc);
    return doc.dump(2);
  };
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"extra key", edited([](auto& d) { d["extra"] = 1; })},
      {"extra stage key", edited([](auto& d) { d["stages"][0]["note"] = "x"; })},
      {"extra counts key", edited([](auto& d) { d["stages"][0]["counts"]["lost"] = 0; })},
      {"extra database key", edited([](auto& d) { d["database"]["open"] = 1; })},
      {"two documents", valid + "\n" + valid},
      {"trailing text", valid + " x"},
      {"empty file", ""},
      {"cut off", valid.substr(0, valid.size() / 2)},
      {"not an object", "[]"},
      {"elapsed as text", edited([](auto& d) { d["elapsedMs"] = "x"; })},
      {"elapsed with fraction", edited([](auto& d) { d["elapsedMs"] = 1.5; })},
      {"negative heap", edited([](auto& d) { d["heapBytes"] = -1; })},
      {"tasks beyond int", edited([](auto& d) { d["tasks"] = int64_t(1) << 40; })},
      {"complete as number", edited([](auto& d) { d["stages"][0]["complete"] = 1; })},
      {"stages as object", edited([](auto& d) { d["stages"] = ordered_json::object(); })},
      {"database null", edited([](auto& d) { d["database"] = nullptr; })},
      {"time without zone", edited([](auto& d) { d["updatedAt"] = "2023-11-14T22:13:22"; })},
      {"unknown phase", edited([](auto& d) { d["stages"][1]["phase"] = "warm-up"; })},
      {"no run id", edited([](auto& d) { d.erase("runId"); })},
  };
  TempDir dir;
  std::string path = dir.file("recorder-startup.json");
  for (const auto& c : cases) {
    writeFile(path, c.text);
    auto got = Read(path);
    ASSERT_FALSE(got) << c.name;
    // Every refused document must carry the same message, whatever the cause.
    EXPECT_EQ(got.error().message(), "Invalid startup snapshot") << c.name;
  }
}

TEST(StartupRead, RefusesWhatIsNotASmallRegularFile) {
  TempDir dir;
  std::string big = dir.file("big.json");
  std::string text = toJSON(validSnapshot()).dump(2);
  // This file is 65537 bytes, one over the limit, so the fstat size check refuses it. The
  // directory itself is refused for not being a regular file.
  writeFile(big, text + std::string(65537 - text.size(), ' '));
  for (const std::string& path : {dir.path(), big}) {
    auto got = Read(path);
    ASSERT_FALSE(got) << path;
    EXPECT_EQ(got.error().message(), "Invalid startup snapshot") << path;
  }
}

TEST(StartupRead, PassesTheOpenErrorOnUnchanged) {
  TempDir dir;
  std::string path = dir.file("missing.json");
  auto got = Read(path);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), ErrorKind::NotFound);
  // The message is "open " plus the path plus the system text for ENOENT. The kind stays NotFound
  // rather than becoming Invalid.
  EXPECT_EQ(got.error().message(), "open " + path + ": No such file or directory");
}

// Each case starts from validSnapshot and applies one edit. The limits probed are exactly 24 hex
// digits, 1 to 24 stages, UpdatedAt not before StartedAt, four accepted states and known phases
// only.
TEST(StartupValid, Rules) {
  struct Case {
    const char* name;
    std::function<void(Snapshot&)> edit;
    bool valid;
  } cases[] = {
      {"as built", [](Snapshot&) {}, true},
      {"upper-case run id", [](Snapshot& s) { s.RunID = "0123456789ABCDEF01234567"; }, true},
      {"22-digit run id", [](Snapshot& s) { s.RunID.resize(22); }, false},
      {"26-digit run id", [](Snapshot& s) { s.RunID += "ab"; }, false},
      {"non-hex run id", [](Snapshot& s) { s.RunID[0] = 'g'; }, false},
      {"no stages", [](Snapshot& s) { s.Stages.clear(); }, false},
      {"24 stages", [](Snapshot& s) { s.Stages.resize(24, s.Stages[0]); }, true},
      {"25 stages", [](Snapshot& s) { s.Stages.resize(25, s.Stages[0]); }, false},
      {"zero start", [](Snapshot& s) { s.StartedAt = WallTime{}; }, false},
      {"updated before start",
       [](Snapshot& s) { s.UpdatedAt = s.StartedAt - std::chrono::nanoseconds(1); }, false},
      {"updated at start", [](Snapshot& s) { s.UpdatedAt = s.StartedAt; }, true},
      {"state stopped", [](Snapshot& s) { s.State = "stopped"; }, false},
      {"state interrupted", [](Snapshot& s) { s.State = "interrupted"; }, true},
      {"unknown phase", [](Snapshot& s) { s.Stages[1].Phase = "warm-up"; }, false},
      {"last known phase", [](Snapshot& s) { s.Stages[1].Phase = "thumbnail-selection"; }, true},
  };
  for (const auto& c : cases) {
    Snapshot s = validSnapshot();
    c.edit(s);
    EXPECT_EQ(Valid(s), c.valid) << c.name;
  }
}

}  // namespace
}  // namespace morvane::startup
