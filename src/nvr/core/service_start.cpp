// Service::Start: the start-up phases after construction, in order. Nothing
// runs in the background before the relay supervisor is started in the
// middle of it, and every phase before that works on files no task touches.
#include <chrono>
#include <filesystem>

#include "nvr/core/service.h"
#include "startup/tracker.h"

namespace morvane::nvr {

using namespace std::chrono_literals;

morvane::Status Service::Start() {
  startup::Tracker* tracker = opt.Startup.get();
  // Both relay messages name the default port whatever address is configured.
  if (relayReady()) return fail("port 1984 is already occupied by a relay; stop it before starting NVR");

  startup::Begin(tracker, "live-cleanup");
  std::error_code ec;
  for (std::filesystem::directory_iterator it(opt.Data + "/live", ec), end; !ec && it != end;
       it.increment(ec)) {
    std::error_code ignored;
    std::filesystem::remove_all(it->path(), ignored);
  }

  if (opt.Synthetic) {
    startup::Begin(tracker, "synthetic-source");
    if (auto st = makeSynthetic(); !st) return st;
  }

  startup::Begin(tracker, "relay-config");
  if (auto st = writeRelayConfig(); !st) return st;

  startup::Begin(tracker, "archive-recovery");
  recoverArchives();

  startup::Begin(tracker, "fragment-recovery");
  recoverSegments();

  startup::Begin(tracker, "artifact-reconciliation");
  reconcileArtifacts();

  wg.go([this] { relayLoop(); });

  startup::Begin(tracker, "relay-start");
  if (auto st = waitForRelay(); !st) return st;

  startup::Begin(tracker, "initial-maintenance");
  maintenance();

  startup::Begin(tracker, "camera-workers");
  (void)activity("", "info", "Recorder", "", "", "Recorder started.");
  std::vector<Camera> active;
  {
    base::ReaderLock lock(mu);
    for (const auto& [id, cam] : cameras) {
      if (!cam.Removed) active.push_back(cam);
    }
  }
  for (const Camera& cam : active) startWorker(cam);

  startBackgroundTasks();
  return {};
}

// Up to 60 checks 200 ms apart; a cancelled root context ends the wait and
// counts as the relay not starting.
morvane::Status Service::waitForRelay() {
  for (int i = 0; i < 60; ++i) {
    if (relayReady()) return {};
    if (!ctx.wait(200ms)) break;
  }
  return fail("go2rtc did not start on 127.0.0.1:1984");
}

void Service::startBackgroundTasks() {
  wg.go([this] { archiveLoop(); });
  wg.go([this] { tieringLoop(); });
  wg.go([this] { retentionUsageLoop(); });
  wg.go([this] { housekeepingLoop(); });
}

}  // namespace morvane::nvr
