// The maintenance pass: file queue, cache trimming, retention deletion and the
// storage-full decision.
#include "nvr/core/service.h"

namespace morvane::nvr {

void Service::storageRoutes(http::Router&) {}

void Service::maintenance() {}

void Service::retentionUsageLoop() {}

nlohmann::ordered_json Service::retentionUsage() { return nullptr; }

nlohmann::ordered_json Service::retentionUsageStatus() {
  return nlohmann::ordered_json{{"state", "pending"}, {"durationMs", 0}};
}

}  // namespace morvane::nvr
