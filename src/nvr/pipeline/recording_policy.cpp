/*
 * Keeps a list of mode changes, each in force from its time until the next one, behind one mutex.
 * set appends to the back and mode reads the list and prunes from the front, and neither ever
 * leaves the list empty.
 */
#include "nvr/pipeline/recording_policy.h"

#include <limits>

namespace morvane::nvr {

namespace {
constexpr size_t kMaxChanges = 64;
}

RecordingPolicy::RecordingPolicy(std::string initialMode) {
  changes_.push_back({0, std::move(initialMode)});
}

void RecordingPolicy::set(const std::string& mode, int64_t at) {
  base::MutexLock lock(mu_);
  if (mode == "disabled" || mode == changes_.back().mode) return;
  if (at < changes_.back().at || changes_.size() >= kMaxChanges) {
    // The reset entry at 0 covers every time before at, so earlier segments come out continuous.
    changes_.assign(1, Change{0, "continuous"});
  }
  changes_.push_back({at, mode});
}

std::string RecordingPolicy::mode(int64_t start, int64_t end) {
  base::MutexLock lock(mu_);
  std::string result = "motion";
  for (size_t i = 0; i < changes_.size(); ++i) {
    int64_t until = i + 1 < changes_.size() ? changes_[i + 1].at : std::numeric_limits<int64_t>::max();
    if (changes_[i].mode == "continuous" && changes_[i].at < end && start < until) {
      result = "continuous";
      break;
    }
  }
  size_t drop = 0;
  while (changes_.size() - drop >= 2 && changes_[drop + 1].at < start) ++drop;
  changes_.erase(changes_.begin(), changes_.begin() + static_cast<std::ptrdiff_t>(drop));
  return result;
}

}  // namespace morvane::nvr
