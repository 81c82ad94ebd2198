// The camera, recording and settings routes of the recorder's API.
#include "http/router.h"
#include "nvr/core/service.h"

namespace morvane::nvr {

// Not built yet.
void Service::cameraRoutes(http::Router&) {}

}  // namespace morvane::nvr
