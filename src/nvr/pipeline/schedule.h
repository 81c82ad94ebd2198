// RecordingSchedule: a weekly plan giving each hour of the week a recording
// mode, evaluated in the schedule's own time zone. Plain value;
// thread-compatible once validated (the loaded zone is immutable).
// Stored as a settings row by the schedule routes, kept in the service's
// schedule map, read by effectiveCamera.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace date {
class time_zone;
}

namespace morvane::auth {
class JSONFields;
}

namespace morvane::nvr {

inline constexpr int kScheduleHours = 168;
// Settings rows of schedules are keyed by this prefix and the schedule id.
inline constexpr std::string_view kScheduleSettingPrefix = "recording-schedule:";

struct RecordingSchedule {
  std::string ID;
  std::string Name;
  std::string Timezone;
  std::vector<std::string> Hours;  // slot = day * 24 + hour, day 0 = Monday
  int64_t Revision = 0;
  const date::time_zone* location = nullptr;  // set by validate; not serialised

  // Trims the name, checks the zone, hours and modes (the first broken rule is
  // an Invalid error with the user's message) and loads the zone.
  morvane::Status validate();
  // The mode of the hour slot holding t (Unix ms) in the schedule's zone.
  // Requires a validated schedule.
  const std::string& modeAt(int64_t t) const;
};

void to_json(nlohmann::ordered_json& j, const RecordingSchedule& s);
// The JSON keys, for the strict reader of auth/reply.h: a stored settings
// row and a request body decode the same way.
void decodeFields(auth::JSONFields& f, RecordingSchedule& s);

}  // namespace morvane::nvr
