#include "nvr/pipeline/segment_list.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace morvane::nvr {

namespace {

// No run lasts a billion seconds; refusing larger times keeps every
// millisecond sum of the segment step far inside int64_t.
constexpr double kLongestRun = 1e9;

// A decimal number filling the whole field, with an optional sign, fraction
// and exponent; "inf", "nan" and hexadecimal forms are refused.
std::optional<double> parseDecimal(std::string_view field) {
  double value = 0;
  const char* end = field.data() + field.size();
  auto [ptr, ec] = std::from_chars(field.data(), end, value, std::chars_format::general);
  if (ec != std::errc() || ptr != end || !(std::fabs(value) < kLongestRun)) return std::nullopt;
  return value;
}

}  // namespace

std::optional<SegmentListEntry> parseSegmentListLine(std::string_view line) {
  size_t first = line.find(',');
  if (first == std::string_view::npos) return std::nullopt;
  size_t second = line.find(',', first + 1);
  if (second == std::string_view::npos || line.find(',', second + 1) != std::string_view::npos) {
    return std::nullopt;
  }
  auto start = parseDecimal(line.substr(first + 1, second - first - 1));
  auto end = parseDecimal(line.substr(second + 1));
  if (!start || !end || !(*start < *end)) return std::nullopt;
  return SegmentListEntry{std::string(line.substr(0, first)), *start, *end};
}

int64_t secondsToMillis(double seconds) { return static_cast<int64_t>(seconds * 1000); }

int64_t SegmentClock::observe(int64_t nowMs, int64_t endMs) {
  const int64_t estimate = nowMs - endMs;
  if (base_ == 0) {
    base_ = estimate;
  } else if (int64_t drift = estimate - base_; drift > 500 || drift < -500) {
    base_ += std::clamp<int64_t>(drift, -20, 20);
  }
  return base_;
}

}  // namespace morvane::nvr
