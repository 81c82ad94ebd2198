/*
 * Holds the fixed list of startup phases and the rules Valid applies to a decoded Snapshot. Those
 * rules are a 24-digit hex run id, 1 to 24 stages each with a known phase, a nonzero start no
 * later than the update time, and one of four states.
 */
#include <algorithm>

#include "startup/tracker.h"

namespace morvane::startup {

const std::vector<std::string>& knownPhases() {
  // Initialised once, on the first call, and kept for the rest of the program.
  static const std::vector<std::string> phases = {
      "dependencies",        "listener",           "directories",
      "database-open",       "database-schema",    "database-migrations",
      "authentication",      "schedules",          "motion-helper",
      "cameras",             "live-cleanup",       "synthetic-source",
      "relay-config",        "archive-recovery",   "fragment-recovery",
      "artifact-reconciliation", "relay-start",    "initial-maintenance",
      "storage-accounting",  "retention-cleanup",  "camera-workers",
      "http-serving",        "thumbnail-selection",
  };
  return phases;
}

bool isKnownPhase(std::string_view phase) {
  const auto& phases = knownPhases();
  // A linear search over the 23 names; the match must be exact and case-sensitive.
  return std::find(phases.begin(), phases.end(), phase) != phases.end();
}

namespace {

// Hexadecimal text of exactly 12 bytes, in either case.
bool isRunID(const std::string& id) {
  return id.size() == 24 && std::all_of(id.begin(), id.end(), [](unsigned char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

}  // namespace

bool Valid(const Snapshot& s) {
  static const std::string states[] = {"starting", "ready", "failed", "interrupted"};
  // Stops at the first rule that fails. ElapsedMS, Tasks, HeapBytes, the counts and Database are
  // not checked here.
  return isRunID(s.RunID) && !s.Stages.empty() && s.Stages.size() <= 24 &&
         s.StartedAt != WallTime{} && s.UpdatedAt >= s.StartedAt &&
         std::find(std::begin(states), std::end(states), s.State) != std::end(states) &&
         std::all_of(s.Stages.begin(), s.Stages.end(),
                     [](const Stage& st) { return isKnownPhase(st.Phase); });
}

}  // namespace morvane::startup
