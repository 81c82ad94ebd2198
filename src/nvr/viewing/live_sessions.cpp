// Live sessions: one packager per camera and profile feeding a memory buffer.
#include "nvr/core/service.h"

namespace morvane::nvr {

void Service::liveRoutes(http::Router&) {}

bool Service::warmCamera(const Camera&) { return false; }

morvane::Status Service::ensureLive(const std::string&, bool, const Camera&) {
  return fail("live view is not available");
}

void Service::maintainLive() {}

void Service::stopLiveSessions() {}

void Service::cancelLiveSessions(const std::string&) {}

nlohmann::ordered_json Service::liveBufferStatus() {
  return nlohmann::ordered_json{{"bytes", 0}, {"sessions", 0}, {"warm", 0}, {"ready", 0},
                                {"maxBytesPerCamera", 33554432}};
}

}  // namespace morvane::nvr
