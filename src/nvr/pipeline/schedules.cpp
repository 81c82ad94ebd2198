// The service's recording schedules: loading them at start, and the
// effective camera, which applies a schedule's hour to the cameras that use it.
#include "nvr/core/service.h"

namespace morvane::nvr {

// Not built yet: no schedule is loaded.
morvane::Status Service::loadSchedules() { return {}; }

// No schedule is loaded yet, and a camera whose schedule is missing records
// continuously.
Camera Service::effectiveCameraLocked(int64_t, const Camera& camera) {
  Camera c = camera;
  if (!c.ScheduleID.empty()) c.Mode = "continuous";
  return c;
}

std::string Service::scheduleNameLocked(const std::string&) { return ""; }

}  // namespace morvane::nvr
