// RecordingPolicy: the history of recording modes in force during one
// recorder run, so a finished segment is classified by the mode that held
// while it was recorded rather than the mode of the moment it is indexed.
// Safe for concurrent use: the camera worker appends changes while the
// recorder reads (and prunes) them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/mutex.h"

namespace morvane::nvr {

class RecordingPolicy {
 public:
  // A run starts with one change at time 0.
  explicit RecordingPolicy(std::string initialMode);
  RecordingPolicy(const RecordingPolicy&) = delete;
  RecordingPolicy& operator=(const RecordingPolicy&) = delete;

  // Records that mode ("continuous" or "motion") is in force from at (Unix
  // ms). "disabled" and a repeat of the current mode change nothing. A change
  // dated before the last one (the clock stepped back) or a history of 64
  // changes starts over from "continuous": segments in doubt are kept.
  void set(const std::string& mode, int64_t at);

  // "continuous" when a continuous period overlaps [start, end), else
  // "motion". Changes that ended before start are dropped (at least one
  // stays), since segments arrive in order.
  std::string mode(int64_t start, int64_t end);

 private:
  struct Change {
    int64_t at;
    std::string mode;
  };

  base::Mutex mu_;
  std::vector<Change> changes_ GUARDED_BY(mu_);
};

}  // namespace morvane::nvr
