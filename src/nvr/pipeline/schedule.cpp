/*
 * Validates weekly recording schedules, maps an instant to the mode of its hour in the schedule's
 * zone, and gives the JSON forms used for storage and requests. validate trims the name, resolves
 * the zone through the date library's tz database, and checks each of the 168 slots against the
 * three known modes. modeAt dereferences the zone pointer that a successful validate leaves
 * behind, so it must run only after validate.
 */
#include "nvr/pipeline/schedule.h"

#include <date/tz.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <stdexcept>

#include "auth/reply.h"

namespace morvane::nvr {

namespace {

constexpr std::array<std::string_view, 3> kModes = {"disabled", "motion", "continuous"};

std::string trimSpace(const std::string& s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  size_t b = s.find_first_not_of(kSpace);
  if (b == std::string::npos) return {};
  // Example: "  ab\n" gives b = 2 and a last non-space index of 3, so substr(2, 2) is "ab".
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

}  // namespace

morvane::Status RecordingSchedule::validate() {
  Name = trimSpace(Name);
  // size() counts bytes, so the 80 limit applies to the UTF-8 encoding rather than to visible
  // characters.
  if (Name.empty() || Name.size() > 80) {
    return fail("use a schedule name of 1–80 characters", ErrorKind::Invalid);
  }
  // "Local" would follow whatever zone the host happens to have, which is
  // not what a user choosing a zone for a schedule means.
  if (Timezone.empty() || Timezone == "Local") return fail("choose a named timezone", ErrorKind::Invalid);
  try {
    location = date::locate_zone(Timezone);
  } catch (const std::runtime_error&) {
    // The pointer is cleared so a schedule that fails here does not keep a zone loaded by an
    // earlier successful validate.
    location = nullptr;
    return fail("unknown timezone", ErrorKind::Invalid);
  }
  if (Hours.size() != kScheduleHours) return fail("a schedule needs 168 hourly blocks", ErrorKind::Invalid);
  for (const std::string& h : Hours) {
    if (std::find(kModes.begin(), kModes.end(), h) == kModes.end()) {
      return fail("unknown recording mode", ErrorKind::Invalid);
    }
  }
  return {};
}

const std::string& RecordingSchedule::modeAt(int64_t t) const {
  using namespace std::chrono;
  auto local = location->to_local(date::sys_time<milliseconds>(milliseconds(t)));
  auto day = date::floor<date::days>(local);
  // c_encoding counts from Sunday = 0; the slots count from Monday.
  unsigned weekday = (date::weekday(day).c_encoding() + 6) % 7;
  // The hour comes from local wall time. On a spring-forward day, 01:00 UTC in Berlin is local
  // 03:00, so Sunday gives slot 6 * 24 + 3 = 147 and slot 146 is never reached.
  auto hour = duration_cast<hours>(local - day).count();
  return Hours[weekday * 24 + static_cast<size_t>(hour)];
}

void to_json(nlohmann::ordered_json& j, const RecordingSchedule& s) {
  j = nlohmann::ordered_json{
      {"id", s.ID}, {"name", s.Name}, {"timezone", s.Timezone}, {"hours", s.Hours}, {"revision", s.Revision}};
}

void decodeFields(auth::JSONFields& f, RecordingSchedule& s) {
  f.field("id", s.ID);
  f.field("name", s.Name);
  f.field("timezone", s.Timezone);
  f.field("hours", s.Hours);
  f.field("revision", s.Revision);
}

}  // namespace morvane::nvr
