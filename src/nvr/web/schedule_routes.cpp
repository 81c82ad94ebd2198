// The recording schedule routes: list, create or change (with camera
// assignment), delete.
#include "http/router.h"
#include "nvr/core/service.h"

namespace morvane::nvr {

// Not built yet.
void Service::scheduleRoutes(http::Router&) {}

}  // namespace morvane::nvr
