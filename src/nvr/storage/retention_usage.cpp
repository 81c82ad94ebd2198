// The storage-by-reason breakdown for the status page: a background refresh
// every minute on the store's separate read-only connection, with its health.
#include <chrono>

#include "base/log.h"
#include "nvr/core/service.h"

namespace morvane::nvr {

namespace {

using namespace std::chrono_literals;
using nlohmann::ordered_json;

ordered_json usageJSON(const Store::RetentionUsage& usage) {
  ordered_json rows = ordered_json::array();
  for (const Store::RetentionUsageRow& r : usage.Rows) {
    rows.push_back({{"cameraId", r.CameraID}, {"tier", r.Tier}, {"reason", r.Reason}, {"bytes", r.Bytes}});
  }
  return ordered_json{{"checkedAt", usage.CheckedAt}, {"rows", std::move(rows)}};
}

}  // namespace

void Service::retentionUsageLoop() {
  do {
    refreshRetentionUsage();
  } while (ctx.wait(60s));
}

void Service::refreshRetentionUsage() {
  // A refresh already under way answers for this one too. The lock is held
  // to the end; nothing below returns early.
  if (!retentionUsageMu.try_lock()) return;

  const int64_t attempted = unixMillis();
  std::chrono::milliseconds timeout;
  {
    base::WriterLock lock(mu);
    retentionUsageHealth = {.State = "calculating", .Error = "", .AttemptedAt = attempted, .DurationMs = 0};
    timeout = retentionUsageTimeout;
  }
  const base::Context deadline = ctx.withTimeout(timeout);
  const auto began = std::chrono::steady_clock::now();
  auto usage = store->retentionUsage(deadline);
  RetentionUsageHealth health{
      .State = "ready",
      .Error = "",
      .AttemptedAt = attempted,
      .DurationMs = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began)
                        .count(),
  };
  if (!usage) {
    health.State = "error";
    health.Error = ctx.done()                                   ? "cancelled"
                   : usage.error().is(ErrorKind::DeadlineExceeded) ? "timeout"
                                                                   : "query_failed";
    if (!ctx.done()) base::logLine("recording breakdown refresh failed: " + usage.error().message());
  }
  {
    base::WriterLock lock(mu);
    retentionUsageHealth = health;
    if (usage) retentionUsageSample = std::move(*usage);
  }
  retentionUsageMu.unlock();
}

ordered_json Service::retentionUsage() {
  base::ReaderLock lock(mu);
  if (!retentionUsageSample) return nullptr;
  return usageJSON(*retentionUsageSample);
}

ordered_json Service::retentionUsageStatus() {
  base::ReaderLock lock(mu);
  const RetentionUsageHealth& h = retentionUsageHealth;
  ordered_json j{{"state", h.State}};
  if (!h.Error.empty()) j["error"] = h.Error;
  if (h.AttemptedAt != 0) j["attemptedAt"] = h.AttemptedAt;
  j["durationMs"] = h.DurationMs;
  return j;
}

}  // namespace morvane::nvr
