// RecordingSchedule: a weekly plan giving each hour of the week a recording
// mode, evaluated in the schedule's own time zone. Plain value;
// thread-compatible once validated (the loaded zone is immutable).
// Stored as a settings row by the schedule routes, kept in the service's
// schedule map, read by effectiveCamera.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/error.h"

namespace date {
class time_zone;
}

namespace morvane::nvr {

inline constexpr int kScheduleHours = 168;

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
// Decoding over an existing value, in the manner of the camera's fromJSON.
morvane::Status fromJSON(const nlohmann::ordered_json& j, RecordingSchedule& s);

}  // namespace morvane::nvr
