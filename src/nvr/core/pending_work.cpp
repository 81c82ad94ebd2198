// Operations that start-up, the housekeeping tick and Close call but whose
// subsystems are not built yet. Each does nothing until its own work replaces
// it here; none pretends to have done anything.
#include "nvr/core/service.h"

namespace morvane::nvr {

// Retention and maintenance: collector, cache trimming, retention deletion, storage-full decision.
void Service::maintenance() {}

// Live view: expires idle live sessions.
void Service::maintainLive() {}

// Live view: cancels every live session.
void Service::stopLiveSessions() {}

// Archive assembly and commit: recovers interrupted archive builds.
void Service::recoverArchives() {}

// Segment indexing and recovery: indexes segment files left by an earlier run.
void Service::recoverSegments() {}

// Camera worker and camera changes: starts the camera's worker task.
void Service::startWorker(const Camera&) {}

// Recording schedules: loads the schedule settings rows.
morvane::Status Service::loadSchedules() { return {}; }

// Motion detector engines: finds the OpenCV helper and sets motionVersion.
void Service::discoverMotion() {}

// Archive builder: the background archiving loop.
void Service::archiveLoop() {}

// Cold storage tiering: the scheduled transfer loop.
void Service::tieringLoop() {}

// Retention and maintenance: the storage-by-reason breakdown loop.
void Service::retentionUsageLoop() {}

// Recording schedules: applies the schedule's hour. No schedule is loaded
// yet, and a camera whose schedule is missing records continuously.
Camera Service::effectiveCameraLocked(int64_t, const Camera& camera) {
  Camera c = camera;
  if (!c.ScheduleID.empty()) c.Mode = "continuous";
  return c;
}

// Recording schedules: no schedule is loaded yet, so none has a name.
std::string Service::scheduleNameLocked(const std::string&) { return ""; }

}  // namespace morvane::nvr
