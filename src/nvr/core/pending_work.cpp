// Operations that recording, start-up, the housekeeping tick and Close call
// but whose subsystems are not built yet. Each does the least that is true
// until its own work replaces it here; none pretends to have done anything.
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

// Archive builder: the background archiving loop.
void Service::archiveLoop() {}

// Cold storage tiering: the scheduled transfer loop.
void Service::tieringLoop() {}

// Retention and maintenance: the storage-by-reason breakdown loop.
void Service::retentionUsageLoop() {}

// Live view: no camera keeps a live session yet.
bool Service::warmCamera(const Camera&) { return false; }

// Live view: there are no live sessions yet.
morvane::Status Service::ensureLive(const std::string&, bool, const Camera&) {
  return fail("live view is not available");
}

// Thumbnails: nothing renders stills yet.
bool Service::thumbnail(const Segment&) { return false; }
morvane::Status Service::renderThumbnail(const Segment&) { return fail("thumbnails are not available"); }

// Motion retention: without motion detection the reason follows the
// effective mode, so motion-mode footage is kept rather than lost to a
// detector that does not exist yet.
std::string Service::recordingRetentionReason(int64_t, const Camera& camera) {
  return camera.Mode == "continuous" ? "continuous" : "motion";
}

}  // namespace morvane::nvr
