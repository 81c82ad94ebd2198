// The startup tracker: how far the recorder has come in starting up, published
// as one JSON document (the Snapshot) so that a process outside the recorder can
// tell a slow start from a hung or failed one.
//
// Writer side (the recorder): Start, then Begin/Count/ObserveDatabase/End through
// the free functions below, which accept a null tracker and then do nothing.
// Reader side (the NAS service): Read and Valid.
// A Tracker is safe for concurrent use; End must not be called with its lock held.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace morvane::startup {

using WallTime = std::chrono::system_clock::time_point;

struct Counts {
  int64_t Scanned = 0;
  int64_t Skipped = 0;
  int64_t Recovered = 0;
  int64_t Partial = 0;
};

struct Stage {
  std::string Phase;
  WallTime StartedAt{};
  int64_t ElapsedMS = 0;
  bool Complete = false;
  Counts counts;
};

struct Database {
  int InUse = 0;
  int64_t WaitCount = 0;
  int64_t WaitMS = 0;
};

struct Snapshot {
  std::string RunID;
  WallTime StartedAt{};
  WallTime UpdatedAt{};
  std::string State;
  int64_t ElapsedMS = 0;
  std::vector<Stage> Stages;
  int Tasks = 1;
  uint64_t HeapBytes = 0;
  std::optional<startup::Database> Database;
};

// The 23 phase names both sides know, in the order a normal start begins them.
const std::vector<std::string>& knownPhases();
bool isKnownPhase(std::string_view phase);

class Tracker;

// Creates the tracker for path, publishes the first snapshot (phase
// "dependencies") and starts the five-second periodic publisher.
std::shared_ptr<Tracker> Start(const std::string& path);

// Writer operations; each is a no-op when t is null.
void Begin(Tracker* t, std::string_view phase);
void Count(Tracker* t, std::string_view kind);  // "scanned", "skipped", "recovered", "partial"
void ObserveDatabase(Tracker* t, std::function<startup::Database()> figures);
void End(Tracker* t, std::string_view state);  // "ready", "failed"; anything else "interrupted"

// The current in-memory snapshot (for tests and diagnostics).
Snapshot Current(Tracker* t);

// Reads and validates one snapshot file. An error opening the file is passed on
// unchanged; every other problem is "Invalid startup snapshot".
Result<Snapshot> Read(const std::string& path);
bool Valid(const Snapshot& s);

// RFC 3339 in UTC with up to nine fractional digits, trailing zeros dropped.
std::string formatTime(WallTime t);

}  // namespace morvane::startup
