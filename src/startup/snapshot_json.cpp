/*
 * Converts a Snapshot to and from JSON. Encoding builds an ordered_json so keys come out in a
 * fixed order, with times written by formatTime as UTC RFC 3339 text. Decoding walks each object's
 * keys and dispatches each one to a typed getter, failing on the first unknown key or wrong type.
 * parseTime scans digits and separators by hand with digits and expect, so it accepts exactly the
 * shape formatTime writes plus numeric offsets.
 */
#include "startup/snapshot_json.h"

#include <fmt/format.h>

#include <limits>

namespace morvane::startup {

namespace {

using nlohmann::json;
using nlohmann::ordered_json;
namespace chr = std::chrono;

ordered_json countsJSON(const Counts& c) {
  return {{"scanned", c.Scanned}, {"skipped", c.Skipped}, {"recovered", c.Recovered},
          {"partial", c.Partial}};
}

ordered_json stageJSON(const Stage& st) {
  return {{"phase", st.Phase},
          {"startedAt", formatTime(st.StartedAt)},
          {"elapsedMs", st.ElapsedMS},
          {"complete", st.Complete},
          {"counts", countsJSON(st.counts)}};
}

// The decoders below return false on the first key the record does not define
// or value of the wrong type; nlohmann's accessors are never called on a value
// whose type was not checked first, so nothing throws.

template <class Int>
bool getInt(const json& v, Int& out) {
  // An unsigned JSON number is compared with Int's max before the cast, so 1 << 40 is refused for
  // an int field.
  if (v.is_number_unsigned()) {
    auto u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<Int>::max())) return false;
    out = static_cast<Int>(u);
    return true;
  }
  // Signed values are refused when negative for an unsigned Int and range-checked for a signed
  // one. A float reaches neither branch, so 1.5 fails.
  if (v.is_number_integer()) {
    auto i = v.get<int64_t>();
    if constexpr (std::is_unsigned_v<Int>) {
      if (i < 0) return false;
    } else {
      if (i < std::numeric_limits<Int>::min() || i > std::numeric_limits<Int>::max()) return false;
    }
    out = static_cast<Int>(i);
    return true;
  }
  return false;
}

bool getString(const json& v, std::string& out) {
  if (!v.is_string()) return false;
  out = v.get<std::string>();
  return true;
}

bool getTime(const json& v, WallTime& out) {
  if (!v.is_string()) return false;
  // get_ref reads the string in place without copying it.
  auto t = parseTime(v.get_ref<const std::string&>());
  if (!t) return false;
  out = *t;
  return true;
}

bool decodeCounts(const json& v, Counts& c) {
  if (!v.is_object()) return false;
  for (const auto& [key, value] : v.items()) {
    // Any key not named here selects false, which fails the whole decode.
    bool ok = key == "scanned"     ? getInt(value, c.Scanned)
              : key == "skipped"   ? getInt(value, c.Skipped)
              : key == "recovered" ? getInt(value, c.Recovered)
              : key == "partial"   ? getInt(value, c.Partial)
                                   : false;
    if (!ok) return false;
  }
  return true;
}

bool decodeStage(const json& v, Stage& st) {
  if (!v.is_object()) return false;
  for (const auto& [key, value] : v.items()) {
    // ok starts false, so a key that matches no branch fails the stage.
    bool ok = false;
    if (key == "phase") {
      ok = getString(value, st.Phase);
    } else if (key == "startedAt") {
      ok = getTime(value, st.StartedAt);
    } else if (key == "elapsedMs") {
      ok = getInt(value, st.ElapsedMS);
    } else if (key == "complete") {
      // Only a JSON boolean is accepted; 1 or "true" fail.
      ok = value.is_boolean();
      if (ok) st.Complete = value.get<bool>();
    } else if (key == "counts") {
      ok = decodeCounts(value, st.counts);
    }
    if (!ok) return false;
  }
  return true;
}

bool decodeDatabase(const json& v, Database& d) {
  if (!v.is_object()) return false;
  for (const auto& [key, value] : v.items()) {
    bool ok = key == "inUse"       ? getInt(value, d.InUse)
              : key == "waitCount" ? getInt(value, d.WaitCount)
              : key == "waitMs"    ? getInt(value, d.WaitMS)
                                   : false;
    if (!ok) return false;
  }
  return true;
}

// Each decoded stage is appended to stages, which starts empty for every new Snapshot. The first
// bad item fails the whole array.
bool decodeStages(const json& v, std::vector<Stage>& stages) {
  if (!v.is_array()) return false;
  for (const auto& item : v) {
    Stage st;
    if (!decodeStage(item, st)) return false;
    stages.push_back(std::move(st));
  }
  return true;
}

// Reads exactly n decimal digits at text[pos], advancing pos.
bool digits(std::string_view text, size_t& pos, size_t n, int& out) {
  // The length is checked before any read, so every index used below stays inside text.
  if (pos + n > text.size()) return false;
  out = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = text[pos + i];
    if (c < '0' || c > '9') return false;
    // At most four digits are read here, so out cannot exceed 9999.
    out = out * 10 + (c - '0');
  }
  pos += n;
  return true;
}

bool expect(std::string_view text, size_t& pos, char c) {
  if (pos >= text.size() || text[pos] != c) return false;
  ++pos;
  return true;
}

}  // namespace

std::string formatTime(WallTime t) {
  auto ns = chr::time_point_cast<chr::nanoseconds>(t);
  // floor rounds toward the earlier day, so times before 1970 land on the previous date: -0.1s
  // becomes 1969-12-31 with 23:59:59.9.
  auto day = chr::floor<chr::days>(ns);
  chr::year_month_day ymd{day};
  chr::hh_mm_ss hms{ns - day};
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", int(ymd.year()),
                                unsigned(ymd.month()), unsigned(ymd.day()), hms.hours().count(),
                                hms.minutes().count(), hms.seconds().count());
  if (auto frac = hms.subseconds().count(); frac != 0) {
    // The fraction is padded to nine digits and then its trailing zeros are cut, so 500000000
    // gives .5 and 123 gives .000000123.
    std::string f = fmt::format("{:09}", frac);
    f.erase(f.find_last_not_of('0') + 1);
    out += "." + f;
  }
  return out + "Z";
}

std::optional<WallTime> parseTime(std::string_view text) {
  size_t pos = 0;
  int year, month, day, hour, minute, second;
  if (!digits(text, pos, 4, year) || !expect(text, pos, '-') || !digits(text, pos, 2, month) ||
      !expect(text, pos, '-') || !digits(text, pos, 2, day) || !expect(text, pos, 'T') ||
      !digits(text, pos, 2, hour) || !expect(text, pos, ':') || !digits(text, pos, 2, minute) ||
      !expect(text, pos, ':') || !digits(text, pos, 2, second)) {
    return std::nullopt;
  }
  chr::year_month_day ymd{chr::year(year), chr::month(month), chr::day(day)};
  // ok() refuses dates such as February 30 or month 13. A second of 60 is refused as well.
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 59) return std::nullopt;

  int64_t nanos = 0;
  // One to nine fraction digits are scaled up to nanoseconds, so .12 reads as 12 and then becomes
  // 120000000.
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    size_t n = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      if (++n > 9) return std::nullopt;
      nanos = nanos * 10 + (text[pos++] - '0');
    }
    if (n == 0) return std::nullopt;
    for (; n < 9; ++n) nanos *= 10;
  }

  int64_t offset = 0;  // seconds east of UTC
  if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    int sign = text[pos++] == '-' ? -1 : 1;
    int oh, om;
    if (!digits(text, pos, 2, oh) || !expect(text, pos, ':') || !digits(text, pos, 2, om) ||
        oh > 23 || om > 59) {
      return std::nullopt;
    }
    // offset counts seconds east of UTC and is subtracted below, so 01:30+01:30 becomes 00:00Z.
    offset = sign * (oh * 3600 + om * 60);
  } else if (!expect(text, pos, 'Z')) {
    return std::nullopt;
  }
  // Any text after the zone, such as "Zx", fails.
  if (pos != text.size()) return std::nullopt;

  // Days since the epoch times 86400 plus the time of day, less the offset. The day count is
  // widened to int64_t before the multiply.
  int64_t secs = int64_t(chr::sys_days(ymd).time_since_epoch().count()) * 86400 + hour * 3600 +
                 minute * 60 + second - offset;
  int64_t total;
  // The overflow checks refuse instants whose nanosecond count does not fit in int64_t, such as
  // years 0001 or 9999.
  if (__builtin_mul_overflow(secs, int64_t(1'000'000'000), &total) ||
      __builtin_add_overflow(total, nanos, &total)) {
    return std::nullopt;
  }
  // The nanosecond count is converted to WallTime's own duration.
  return WallTime(chr::duration_cast<WallTime::duration>(chr::nanoseconds(total)));
}

ordered_json toJSON(const Snapshot& s) {
  ordered_json stages = ordered_json::array();
  for (const auto& st : s.Stages) stages.push_back(stageJSON(st));
  ordered_json doc = {{"runId", s.RunID},
                      {"startedAt", formatTime(s.StartedAt)},
                      {"updatedAt", formatTime(s.UpdatedAt)},
                      {"state", s.State},
                      {"elapsedMs", s.ElapsedMS},
                      {"stages", std::move(stages)},
                      {"tasks", s.Tasks},
                      {"heapBytes", s.HeapBytes}};
  // The database key is written only when the snapshot has one. A decoded document without it
  // leaves Database empty.
  if (s.Database) {
    doc["database"] = {{"inUse", s.Database->InUse},
                       {"waitCount", s.Database->WaitCount},
                       {"waitMs", s.Database->WaitMS}};
  }
  return doc;
}

std::optional<Snapshot> snapshotFromJSON(const json& doc) {
  // Keys absent from doc keep the Snapshot defaults; an absent runId is left for Valid to refuse.
  if (!doc.is_object()) return std::nullopt;
  Snapshot s;
  for (const auto& [key, value] : doc.items()) {
    bool ok = false;
    if (key == "runId") {
      ok = getString(value, s.RunID);
    } else if (key == "startedAt") {
      ok = getTime(value, s.StartedAt);
    } else if (key == "updatedAt") {
      ok = getTime(value, s.UpdatedAt);
    } else if (key == "state") {
      ok = getString(value, s.State);
    } else if (key == "elapsedMs") {
      ok = getInt(value, s.ElapsedMS);
    } else if (key == "stages") {
      ok = decodeStages(value, s.Stages);
    } else if (key == "tasks") {
      ok = getInt(value, s.Tasks);
    } else if (key == "heapBytes") {
      ok = getInt(value, s.HeapBytes);
    } else if (key == "database") {
      // emplace runs before decoding, so a database key holding {} still yields a Database with
      // default fields, while null or any non-object fails.
      s.Database.emplace();
      ok = decodeDatabase(value, *s.Database);
    }
    if (!ok) return std::nullopt;
  }
  return s;
}

}  // namespace morvane::startup
