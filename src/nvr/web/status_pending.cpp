// Figures of the status summary whose subsystems are not built yet. Each
// answers the empty form its subsystem documents for "nothing has happened
// yet", never a made-up number, until that subsystem's own definition
// replaces it here.
#include "nvr/core/service.h"

namespace morvane::nvr {

using nlohmann::ordered_json;

// Cold storage tiering: the settings record with its defaults, as it reads
// before anything was configured.
ordered_json Service::tieringSettings() {
  return ordered_json{{"enabled", false}, {"path", ""},     {"frequency", "daily"}, {"time", "03:00"},
                      {"weekday", 0},     {"monthDay", 1},  {"keepHours", 24},      {"nextRun", 0},
                      {"lastRun", 0},     {"lastError", ""}};
}

// Archive storage status: without tiering there is no archive location.
ordered_json Service::archiveStorageStatus() { return nullptr; }

}  // namespace morvane::nvr
