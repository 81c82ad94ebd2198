// Start-up recovery of segment files that a crash or power loss left without
// index rows.
#include "nvr/core/service.h"

namespace morvane::nvr {

// Not built yet.
void Service::recoverSegments() {}

}  // namespace morvane::nvr
