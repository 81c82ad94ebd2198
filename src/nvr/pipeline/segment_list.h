// The segmenter's list of finished files and the dating of each file on the
// wall clock: parsing one CSV line of ffmpeg's segment list, and SegmentClock,
// which turns the run-relative times of a run's segments into Unix
// milliseconds. Pure functions and a plain value; SegmentClock is not
// thread-safe (one per run, used by the recorder's segment loop).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace morvane::nvr {

// One line of the segment list: the file the segmenter closed and the span of
// media it holds, in seconds from the start of the run.
struct SegmentListEntry {
  std::string File;
  double Start = 0;
  double End = 0;
};

// Parses "file,start,end". Nothing unless the line has exactly three fields,
// both times are decimal numbers (of less than a billion seconds) and start < end.
std::optional<SegmentListEntry> parseSegmentListLine(std::string_view line);

// Seconds as whole milliseconds, truncated toward zero.
int64_t secondsToMillis(double seconds);

// The wall-clock origin of one run. The first segment fixes it so that the
// segment ends at the moment its line is read. Later segments keep it unless
// the estimate from the current line drifts more than 500 ms away, and then it
// follows by at most 20 ms per segment: consecutive segments of a run abut,
// and a stalled read or a clock step bends the run's times slowly instead of
// opening gaps or overlaps.
class SegmentClock {
 public:
  // Updates the origin with a segment ending endMs into the run, read at
  // nowMs (Unix ms), and returns the origin.
  int64_t observe(int64_t nowMs, int64_t endMs);
  // 0 until the first segment.
  int64_t base() const { return base_; }

 private:
  int64_t base_ = 0;
};

}  // namespace morvane::nvr
