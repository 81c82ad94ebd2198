// Playback: the window playlist and the segment routes served from the remux cache.
#include "nvr/core/service.h"

namespace morvane::nvr {

void Service::playbackRoutes(http::Router&) {}

}  // namespace morvane::nvr
