/*
 * Tests for the startup tracker, which is always driven through its public free functions. Each
 * test starts a tracker on a file in its own temporary directory, reads the published JSON back,
 * and checks the result against the tracker's in-memory snapshot. The file exists as soon as Start
 * returns, because Start begins "dependencies" before the periodic publisher runs.
 */
#include "startup/tracker.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <latch>
#include <regex>
#include <thread>

#include "startup/snapshot_json.h"
#include "support/temp_dir.h"

namespace morvane::startup {
namespace {

using namespace std::chrono_literals;
using nlohmann::ordered_json;
using morvane::testing::readFile;
using morvane::testing::TempDir;

// The file is parsed as ordered_json so that keys() sees fields in the order the file holds them.
ordered_json readDoc(const std::string& path) { return ordered_json::parse(readFile(path)); }

std::vector<std::string> keys(const ordered_json& obj) {
  std::vector<std::string> out;
  for (const auto& [k, v] : obj.items()) out.push_back(k);
  return out;
}

// The file must hold exactly what the tracker has in memory, and read back.
void expectFileMatches(Tracker* t, const std::string& path) {
  // Read also validates the file, so a published snapshot that fails validation fails here rather
  // than in the comparison.
  auto got = Read(path);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(toJSON(*got), toJSON(Current(t)));
}

TEST(StartupTracker, FileLayoutAndDatabaseFigures) {
  TempDir dir;
  // The file sits in a "run" subdirectory that the test never creates itself.
  std::string path = dir.file("run/recorder-startup.json");
  auto t = Start(path);

  ordered_json doc = readDoc(path);
  // "database" is absent because no figures function is observed yet, which leaves the optional
  // empty.
  EXPECT_EQ(keys(doc), (std::vector<std::string>{"runId", "startedAt", "updatedAt", "state",
                                                 "elapsedMs", "stages", "tasks", "heapBytes"}));
  EXPECT_TRUE(std::regex_match(doc["runId"].get<std::string>(), std::regex("[0-9a-f]{24}")));
  EXPECT_EQ(doc["state"], "starting");
  ASSERT_EQ(doc["stages"].size(), 1u);
  EXPECT_EQ(keys(doc["stages"][0]),
            (std::vector<std::string>{"phase", "startedAt", "elapsedMs", "complete", "counts"}));
  EXPECT_EQ(doc["stages"][0]["phase"], "dependencies");
  EXPECT_EQ(doc["stages"][0]["complete"], false);
  EXPECT_EQ(doc["stages"][0]["counts"].dump(),
            R"({"scanned":0,"skipped":0,"recovered":0,"partial":0})");

  // Threads alive at publish time are counted, not assumed.
  std::latch release(1);
  // The three threads block on the latch, so they are still alive when Begin publishes below; the
  // jthreads join when the test returns.
  std::vector<std::jthread> extra;
  for (int i = 0; i < 3; ++i) extra.emplace_back([&] { release.wait(); });
  // Observing before Begin makes that Begin's publish call the figures function, giving inUse 2,
  // waitCount 5 and waitMs 7.
  ObserveDatabase(t.get(), [] { return Database{2, 5, 7}; });
  Begin(t.get(), "listener");
  release.count_down();

  doc = readDoc(path);
  EXPECT_GE(doc["tasks"].get<int>(), 5);  // this thread, the publisher and three more
  EXPECT_EQ(doc["database"].dump(), R"({"inUse":2,"waitCount":5,"waitMs":7})");
  End(t.get(), "ready");
  expectFileMatches(t.get(), path);
}

TEST(StartupTracker, BeginIgnoresUnknownPhasesAndStopsAtTwentyFourStages) {
  TempDir dir;
  std::string path = dir.file("recorder-startup.json");
  auto t = Start(path);

  // The file is removed so that any publish caused by the unknown phase would show up as a new
  // file.
  std::filesystem::remove(path);
  Begin(t.get(), "warm-up");
  EXPECT_FALSE(std::filesystem::exists(path)) << "an unknown phase must not publish";
  EXPECT_EQ(Current(t.get()).Stages.size(), 1u);

  const auto& phases = knownPhases();
  ASSERT_EQ(phases.size(), 23u);
  std::vector<std::string> begun = {"dependencies"};
  // With 23 phases, i = 23 wraps to phases[0], and duplicates are accepted. Stages 1 to 23 fill
  // the limit of 24, so the Begins for i = 24 to 29 are dropped, and only the first 24 names are
  // compared.
  for (size_t i = 1; i < 30; ++i) {
    const std::string& phase = phases[i % phases.size()];
    Begin(t.get(), phase);
    begun.push_back(phase);
  }

  auto got = Read(path);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->Stages.size(), 24u);
  for (size_t i = 0; i < 24; ++i) {
    EXPECT_EQ(got->Stages[i].Phase, begun[i]);
    // Each Begin completes the stage before it, so only the 24th stage, index 23, stays open.
    EXPECT_EQ(got->Stages[i].Complete, i < 23) << i;
  }
  End(t.get(), "failed");
}

TEST(StartupTracker, CountAddsToTheCurrentStageOnlyWhileStarting) {
  TempDir dir;
  std::string path = dir.file("recorder-startup.json");
  auto t = Start(path);

  for (const char* kind : {"scanned", "scanned", "partial", "recovered", "skipped", "skipped",
                           "skipped", "lost", ""}) {
    // "lost" and the empty string match no counter and are ignored.
    Count(t.get(), kind);
  }
  // Counting alone does not write the file.
  EXPECT_EQ(readDoc(path)["stages"][0]["counts"]["scanned"], 0);

  // The Begin publish is the first to carry the counts, and it puts them on stage 0 before opening
  // stage 1.
  Begin(t.get(), "archive-recovery");
  ordered_json doc = readDoc(path);
  EXPECT_EQ(doc["stages"][0]["counts"].dump(),
            R"({"scanned":2,"skipped":3,"recovered":1,"partial":1})");
  EXPECT_EQ(doc["stages"][1]["counts"]["scanned"], 0);

  End(t.get(), "ready");
  // Once ended, the state is no longer "starting", so both calls return without changing anything.
  Count(t.get(), "scanned");
  Begin(t.get(), "fragment-recovery");
  Snapshot s = Current(t.get());
  ASSERT_EQ(s.Stages.size(), 2u);
  EXPECT_EQ(s.Stages[1].counts.Scanned, 0);
  expectFileMatches(t.get(), path);
}

TEST(StartupTracker, OnlyTheFirstEndCounts) {
  struct Case {
    std::vector<std::string> ends;
    std::string state;
    bool lastComplete;
  } cases[] = {
      {{"ready", "interrupted"}, "ready", true},
      {{"failed", "ready"}, "failed", false},
      {{"stopping"}, "interrupted", false},
      {{""}, "interrupted", false},
  };
  // Only the first End in each case takes effect; "stopping" and the empty string both become
  // "interrupted".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ends[0]);
    TempDir dir;
    std::string path = dir.file("recorder-startup.json");
    auto t = Start(path);
    Begin(t.get(), "listener");
    std::this_thread::sleep_for(20ms);  // time for the last phase to take
    for (const auto& state : c.ends) End(t.get(), state);

    auto got = Read(path);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->State, c.state);
    const Stage& last = got->Stages.back();
    EXPECT_EQ(last.Complete, c.lastComplete);
    // Complete or not, the last phase's time runs up to the end.
    EXPECT_GE(last.ElapsedMS, 20);
    // Beginning "listener" completed "dependencies" whatever the final state.
    EXPECT_TRUE(got->Stages.front().Complete);
    expectFileMatches(t.get(), path);
  }
}

TEST(StartupTracker, PeriodicPublishCarriesCounts) {
  TempDir dir;
  std::string path = dir.file("recorder-startup.json");
  auto t = Start(path);
  Count(t.get(), "scanned");
  // Counts are written only by the five-second publisher here, so the loop polls until that
  // publish lands.
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (readDoc(path)["stages"][0]["counts"]["scanned"] != 1) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no periodic publish";
    std::this_thread::sleep_for(50ms);
  }
  End(t.get(), "interrupted");
  expectFileMatches(t.get(), path);
}

TEST(StartupTracker, ConcurrentWritersAndEnds) {
  TempDir dir;
  std::string path = dir.file("recorder-startup.json");
  auto t = Start(path);
  const char* finals[] = {"ready", "failed", "stopping", "ready"};
  std::latch go(4);
  {
    // The jthreads join at the closing brace, so every End has run before Current is read.
    std::vector<std::jthread> threads;
    for (int i = 0; i < 4; ++i) {
      threads.emplace_back([&, i] {
        go.arrive_and_wait();
        for (int n = 0; n < 5; ++n) {
          // Indices 0 to 19 stay inside the 23 known phases.
          Begin(t.get(), knownPhases()[i * 5 + n]);
          Count(t.get(), "scanned");
        }
        End(t.get(), finals[i]);
      });
    }
  }
  Snapshot s = Current(t.get());
  EXPECT_NE(s.State, "starting");
  // A thread reaches End only after its own five Begins, so stages were added before any End
  // stopped them.
  EXPECT_GE(s.Stages.size(), 2u);
  expectFileMatches(t.get(), path);
}

TEST(StartupTracker, NullTrackerDoesNothing) {
  Begin(nullptr, "listener");
  Count(nullptr, "scanned");
  ObserveDatabase(nullptr, [] { return Database{}; });
  End(nullptr, "ready");
  EXPECT_TRUE(Current(nullptr).Stages.empty());
}

}  // namespace
}  // namespace morvane::startup
