// The settings side of the API: the status summary, the motion engine list
// and the retention limits.
#include <time.h>

#include <cstdlib>

#include <fmt/format.h>

#include "auth/reply.h"
#include "nvr/core/service.h"
#include "nvr/web/front.h"

namespace morvane::nvr {

using nlohmann::ordered_json;

namespace {

// The local time zone at t: its abbreviation and offset, as "CET (UTC+01:00)".
std::string zoneLabel(time_t t) {
  struct tm local {};
  // If the local time cannot be worked out, the label falls back to UTC with a zero offset rather
  // than failing the summary.
  if (::localtime_r(&t, &local) == nullptr) return "UTC (UTC+00:00)";
  // tm_gmtoff counts seconds east of UTC. For example, -19800 gives sign '-', then labs gives
  // 19800, 19800/3600 = 5 hours and 19800%3600/60 = 30 minutes, so the label reads "UTC-05:30".
  long offset = local.tm_gmtoff;
  char sign = offset < 0 ? '-' : '+';
  offset = std::labs(offset);
  return fmt::format("{} (UTC{}{:02}:{:02})", local.tm_zone != nullptr ? local.tm_zone : "", sign, offset / 3600,
                     offset % 3600 / 60);
}

// The retention form as the client sends it. allowDeletion only confirms the change and is never
// stored.
struct RetentionBody {
  int days = 0;
  double maxGB = 0;
  bool forever = false;
  bool allowDeletion = false;
};

void decodeFields(auth::JSONFields& f, RetentionBody& b) {
  f.field("days", b.days);
  f.field("maxGB", b.maxGB);
  f.field("forever", b.forever);
  f.field("allowDeletion", b.allowDeletion);
}

}  // namespace

// Takes one consistent snapshot of the shared counters and camera count under a reader lock, then
// makes the store and status calls after the lock is released.
void Service::statusSummary(http::ResponseWriter& w, http::Request&) {
  const int64_t now = unixMillis();
  int64_t storageBytes;
  uint64_t freeBytes;
  std::string storageBlocked, archiveProblem;
  int64_t activeCameras = 0;
  bool tiering;
  {
    base::ReaderLock lock(mu);
    storageBytes = bytes;
    freeBytes = free;
    storageBlocked = blocked;
    archiveProblem = archiveError;
    tiering = tieringRunning;
    // Removed cameras stay in the map, so they are skipped and not counted.
    for (const auto& [id, c] : cameras) activeCameras += c.Removed ? 0 : 1;
  }
  ordered_json motionEvents = nullptr;
  // Counts events in the last 3600000 ms, one hour. If the count fails, the field stays null
  // instead of showing 0.
  if (auto n = store->EventCount(now - 3600000, now)) motionEvents = *n;

  ordered_json j;
  j["storageBytes"] = storageBytes;
  j["freeBytes"] = freeBytes;
  j["storageBlocked"] = storageBlocked;
  j["archiveError"] = archiveProblem;
  j["synthetic"] = opt.Synthetic;
  j["cameras"] = activeCameras;
  j["retention"] = store->Retention();
  j["unreadLogs"] = unreadActivity();
  j["motionEventsLastHour"] = motionEvents;
  j["tiering"] = tieringSettings();
  j["coldBytes"] = coldBytes();
  j["archiveStorage"] = archiveStorageStatus();
  j["hotBytes"] = hotUsage();
  j["retentionUsage"] = retentionUsage();
  j["retentionUsageStatus"] = retentionUsageStatus();
  j["liveBuffer"] = liveBufferStatus();
  // now is in milliseconds and localtime_r needs seconds.
  j["scheduleTimezone"] = zoneLabel(static_cast<time_t>(now / 1000));
  j["tieringRunning"] = tiering;
  j["relayReady"] = relayReady();
  reply(w, 200, j);
}

void Service::motionEngines(http::ResponseWriter& w, http::Request&) {
  // The helper is known to be present only when it reported a version. The mog2 and knn engines
  // depend on it, and the other two are always available.
  const bool helper = !motionVersion.empty();
  ordered_json engines = ordered_json::array();
  engines.push_back({{"id", "onvif"},
                     {"name", "Camera events · ONVIF"},
                     {"available", true},
                     {"experimental", true},
                     {"warmupFrames", 0}});
  engines.push_back({{"id", "difference"}, {"name", "Frame difference"}, {"available", true}, {"warmupFrames", 1}});
  engines.push_back({{"id", "mog2"}, {"name", "OpenCV MOG2"}, {"available", helper}, {"warmupFrames", 20}});
  engines.push_back({{"id", "knn"}, {"name", "OpenCV KNN"}, {"available", helper}, {"warmupFrames", 20}});
  reply(w, 200,
        ordered_json{{"opencvVersion", motionVersion},
                     {"width", 160},
                     {"height", 90},
                     {"fps", 2},
                     {"engines", std::move(engines)}});
}

void Service::saveRetention(http::ResponseWriter& w, http::Request& r) {
  RetentionBody body;
  if (!readJSON(w, r, body)) return;
  // The negated range test also rejects a NaN maxGB. A value of 0.005 or 100001 fails here.
  if (body.days < 0 || body.days > 3650 || !(body.maxGB >= 0.01 && body.maxGB <= 100000)) {
    return auth::Error(w, 400, "Use 0–3650 days and at least 0.01 GB");
  }
  // Leaving "keep forever" lets maintenance delete footage at once, so it
  // must be confirmed; a setting that cannot be read counts as forever.
  if (!body.forever && !body.allowDeletion && store->Retention().Forever) {
    return auth::Error(w, 409,
                       "Turning off keep forever lets Morvane delete old footage. Confirm to continue.");
  }
  // Only these three values are persisted. The confirmation flag has already done its job above.
  const Retention saved{.Days = body.days, .MaxGB = body.maxGB, .Forever = body.forever};
  if (!store->SaveRetention(saved)) return auth::Error(w, 500, "Could not save retention");
  // Maintenance runs only after a successful save and before the reply is sent.
  maintenance();
  reply(w, 200, ordered_json(saved));
}

}  // namespace morvane::nvr
