// Operations that recording, start-up, the housekeeping tick and Close call
// but whose subsystems are not built yet. Each does the least that is true
// until its own work replaces it here; none pretends to have done anything.
#include "nvr/core/service.h"

namespace morvane::nvr {

// Archive assembly and commit: recovers interrupted archive builds.
void Service::recoverArchives() {}

// Archive builder: the background archiving loop.
void Service::archiveLoop() {}

// Cold storage tiering: the scheduled transfer loop.
void Service::tieringLoop() {}

// Camera-event motion: without the camera-event session the selected
// detector is reported unavailable, so motion-mode footage is kept as outage
// footage instead of being trusted to a detector that does not run.
void Service::cameraEventLoop(const base::Context& ctx, const Camera& camera) {
  motionUnavailable("unavailable", "Selected motion detector could not start.", camera);
  ctx.waitDone();
}

}  // namespace morvane::nvr
