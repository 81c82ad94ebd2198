// The recorder's two diagnostics documents: the status document (service
// figures, cameras, retention, tiering, runtime facts and, on request, one
// camera's ONVIF motion-notification history) and the activity list. Both
// leave the process only through the redacting writer, with every camera's
// stream and ONVIF addresses as the secrets. The gate serves them for a
// session or a diagnostics token, at most two at a time.
#include <filesystem>
#include <system_error>

#include "diagnostics/redact.h"
#include "http/router.h"
#include "nvr/core/service.h"
#include "nvr/web/front.h"
#include "startup/tracker.h"

namespace morvane::nvr {

using nlohmann::ordered_json;

namespace {

constexpr int64_t kHistoryLimit = 1000;  // the LIMIT of the notification query
constexpr int64_t kDay = 86400000;
constexpr int64_t kWeek = 604800000;
constexpr auto kHistoryTimeout = std::chrono::milliseconds(500);

// Facts about the running program.
ordered_json runtimeFacts() {
  std::error_code ec;
  int64_t tasks = 0;
  for (std::filesystem::directory_iterator it("/proc/self/task", ec), end; !ec && it != end; it.increment(ec)) {
    ++tasks;
  }
#if defined(__x86_64__)
  const char* arch = "amd64";
#elif defined(__aarch64__)
  const char* arch = "arm64";
#else
  const char* arch = "unknown";
#endif
  return ordered_json{
      {"toolchain", "g++ " __VERSION__}, {"os", "linux"}, {"arch", arch}, {"tasks", std::max<int64_t>(tasks, 1)}};
}

struct MotionHistory {
  int64_t oldest = 0;  // the oldest notification of the camera, 0 when none
  ordered_json notifications = ordered_json::array();
};

// Reads a camera's stored notifications received in [from, to], oldest id
// first. A statement cannot be interrupted once running, so ctx is checked
// before each statement and between rows; both are served by the
// (camera_id, id) index and the list stops at 1000 rows, which bounds the
// work between checks.
Result<MotionHistory> readMotionHistory(Store& store, const base::Context& ctx, const std::string& cameraID,
                                        int64_t from, int64_t to) {
  if (ctx.done()) return fail(ctx.err().error());
  MotionHistory h;
  Store::Conn c(store);
  auto oldest = c->prepare("SELECT COALESCE(MIN(received),0) FROM camera_motion_notifications WHERE camera_id=?");
  if (!oldest) return fail(oldest.error());
  oldest->bindAll(cameraID);
  auto first = oldest->step();
  if (!first) return fail(first.error());
  if (*first) h.oldest = oldest->int64(0);
  if (ctx.done()) return fail(ctx.err().error());
  auto list = c->prepare(
      "SELECT id,operation,active,camera_time,received FROM camera_motion_notifications WHERE camera_id=? AND "
      "received>=? AND received<=? ORDER BY id LIMIT 1000");
  if (!list) return fail(list.error());
  list->bindAll(cameraID, from, to);
  for (;;) {
    auto row = list->step();
    if (!row) return fail(row.error());
    if (!*row) return h;
    if (ctx.done()) return fail(ctx.err().error());
    h.notifications.push_back(ordered_json{{"id", list->int64(0)},
                                           {"operation", list->text(1)},
                                           {"active", list->boolean(2)},
                                           {"cameraTime", list->text(3)},
                                           {"received", list->int64(4)}});
  }
}

}  // namespace

http::Handler Service::diagnosticHandler() {
  auto router = std::make_shared<http::Router>();
  router->handle("GET /api/diagnostics/status",
                 [this](http::ResponseWriter& w, http::Request& r) { diagnosticStatus(w, r); });
  router->handle("GET /api/diagnostics/logs", [this](http::ResponseWriter& w, http::Request& r) {
    listActivity(w, r, [this](http::ResponseWriter& w, int status, const ordered_json& value) {
      diagnosticReply(w, status, value);
    });
  });
  return [router](http::ResponseWriter& w, http::Request& r) { router->serve(w, r); };
}

void Service::diagnosticReply(http::ResponseWriter& w, int status, const ordered_json& value) {
  std::vector<std::string> addresses;
  {
    base::ReaderLock lock(mu);
    for (const auto& [id, c] : cameras) {
      for (const std::string* a : {&c.URL, &c.SubURL, &c.ONVIFDeviceURL}) {
        if (!a->empty()) addresses.push_back(*a);
      }
    }
  }
  diagnostics::JSON(w, status, value, addresses);
}

void Service::diagnosticStatus(http::ResponseWriter& w, http::Request& r) {
  ordered_json rec;
  {
    base::ReaderLock lock(mu);
    rec["storageBytes"] = bytes;
    rec["freeBytes"] = free;
    rec["storageBlocked"] = blocked;
    rec["archiveError"] = archiveError;
    rec["tieringRunning"] = tieringRunning;
    rec["synthetic"] = opt.Synthetic;
    rec["workers"] = workers.size();
  }
  // A slot taken and given back at once tells whether the work is running.
  rec["backgroundBusy"] = !background.tryTake();
  rec["conversions"] = conversions.tryTake() ? 0 : 1;
  rec["remuxes"] = remuxes.tryTake() ? 0 : 1;
  rec["relayReady"] = relayReady();

  ordered_json cams = ordered_json::array();
  for (CameraView& v : cameraViews(false)) {
    v.ONVIFDeviceURL.clear();
    cams.push_back(v);
  }
  rec["cameras"] = std::move(cams);
  rec["retention"] = store->Retention();
  rec["unreadLogs"] = unreadActivity();
  rec["archiveStorage"] = archiveStorageStatus();
  rec["coldBytes"] = coldBytes();
  rec["hotBytes"] = hotUsage();
  rec["retentionUsage"] = retentionUsage();
  rec["retentionUsageStatus"] = retentionUsageStatus();
  rec["liveBuffer"] = liveBufferStatus();
  if (auto camera = queryValue(r, "motionCamera")) rec["motionHistory"] = diagnosticMotionHistory(r, *camera);
  // The cold-storage path is left out: it names a folder of the NAS.
  ordered_json tiering = tieringSettings();
  rec["tiering"] = ordered_json{{"enabled", tiering["enabled"]},
                                {"frequency", tiering["frequency"]},
                                {"lastRun", tiering["lastRun"]},
                                {"nextRun", tiering["nextRun"]},
                                {"lastError", tiering["lastError"]}};

  diagnosticReply(w, 200,
                  ordered_json{{"schemaVersion", 1},
                               {"time", startup::formatTime(std::chrono::system_clock::now())},
                               {"recorderAvailable", true},
                               {"runtime", runtimeFacts()},
                               {"recorder", std::move(rec)}});
}

ordered_json Service::diagnosticMotionHistory(http::Request& r, const std::string& cameraID) {
  ordered_json out{{"cameraId", cameraID}, {"journalLimit", kHistoryLimit}};
  if (!recordingCamera(cameraID)) {
    out["error"] = "Camera not found";
    return out;
  }
  const int64_t now = unixMillis();
  int64_t from = now - kDay, to = now;
  for (auto [name, value] : {std::pair{"from", &from}, std::pair{"to", &to}}) {
    auto text = queryValue(r, name);
    if (!text) continue;
    auto v = parseInt64(*text);
    if (!v || *v <= 0) {
      out["error"] = "Choose a valid motion-history window";
      return out;
    }
    *value = *v;
  }
  if (from >= to || to - from > kWeek) {
    out["error"] = "Choose a motion-history window of at most seven days";
    return out;
  }

  auto history = readMotionHistory(*store, r.context().withTimeout(kHistoryTimeout), cameraID, from, to);
  if (!history) {
    out["error"] = "Motion history unavailable";
    return out;
  }
  out["from"] = from;
  out["to"] = to;
  out["oldestAvailableReceived"] = history->oldest;
  out["notifications"] = std::move(history->notifications);
  return out;
}

}  // namespace morvane::nvr
