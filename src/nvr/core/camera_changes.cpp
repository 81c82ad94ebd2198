// Applying camera changes: Save and saveLocked decide whether a stored
// camera's worker keeps running, receives new motion settings or restarts;
// startWorker starts a worker the way every caller shares.
#include "nvr/core/service.h"
#include "nvr/pipeline/wait_signal.h"

namespace morvane::nvr {

namespace {

// The fields the running recorder and the relay streams are built from.
bool sameStreams(const Camera& a, const Camera& b) {
  return a.URL == b.URL && a.SubURL == b.SubURL && a.Mode == b.Mode && a.Audio == b.Audio;
}

// The fields the worker hands to motion detection.
bool sameMotion(const Camera& a, const Camera& b) {
  return a.ScheduleID == b.ScheduleID && a.Motion == b.Motion && a.MotionEngine == b.MotionEngine &&
         a.MotionFallback == b.MotionFallback && a.ONVIFDeviceURL == b.ONVIFDeviceURL &&
         a.ONVIFSourceToken == b.ONVIFSourceToken && a.MotionMinArea == b.MotionMinArea &&
         a.MotionConfirm == b.MotionConfirm && a.Sensitivity == b.Sensitivity && a.Pre == b.Pre &&
         a.Post == b.Post && a.Zones == b.Zones;
}

}  // namespace

morvane::Status Service::motionHelperRequirement(const Camera& c) const {
  if (!c.Motion || (c.Mode == "disabled" && c.ScheduleID.empty())) return {};
  auto opencv = [](const std::string& engine) { return engine == "mog2" || engine == "knn"; };
  bool needsHelper = opencv(c.MotionEngine) || (c.MotionEngine == "onvif" && opencv(c.MotionFallback));
  if (needsHelper && motionVersion.empty()) {
    return fail("OpenCV detectors are unavailable; install the motion helper and restart Morvane",
                ErrorKind::Invalid);
  }
  return {};
}

morvane::Status Service::Save(Camera camera) {
  base::MutexLock lock(changeMu);
  return saveLocked(std::move(camera));
}

// changeMu makes the read of the stored camera and worker below and the
// writes that follow one step for every other change. mu is taken only for
// those reads and writes, never across the relay calls, the database or the
// waits for a worker, which is why a worker must never wait for changeMu.
morvane::Status Service::saveLocked(Camera camera) {
  camera.motionDefaults();
  if (auto st = camera.validate(); !st) return st;
  {
    base::ReaderLock lock(mu);
    if (!camera.ScheduleID.empty() && !schedules.contains(camera.ScheduleID)) {
      return fail("schedule not found", ErrorKind::NotFound);
    }
  }
  if (auto st = motionHelperRequirement(camera); !st) return st;

  std::optional<Worker> worker;  // running: entered and not yet ended
  std::optional<Camera> stored;
  {
    base::ReaderLock lock(mu);
    if (auto it = workers.find(camera.ID); it != workers.end() && !it->second.done.done()) {
      worker = it->second;
    }
    if (auto it = cameras.find(camera.ID); it != cameras.end()) stored = it->second;
  }
  if (camera.Removed || (stored && stored->Removed)) return fail("camera was removed", ErrorKind::Invalid);

  if (stored && worker && sameStreams(*stored, camera)) {
    if (auto st = store->SaveCamera(camera); !st) return st;
    {
      base::WriterLock lock(mu);
      cameras[camera.ID] = camera;
    }
    if (sameMotion(*stored, camera)) return {};
    // The worker passes the camera on to its motion detection and closes
    // done once that has taken it.
    MotionUpdate update{camera, base::Context::background().withCancel()};
    base::Context sending = ctx.withCancel();
    base::OnCancel workerEnded(worker->done, [sending] { sending.cancel(); });
    if (!worker->motionUpdates->send(sending, update)) {
      if (ctx.done()) return fail("recorder is stopping", ErrorKind::Cancelled);
      return fail("camera worker stopped", ErrorKind::Closed);
    }
    if (!waitSignal(update.done, ctx)) return fail("recorder is stopping", ErrorKind::Cancelled);
    return {};
  }

  // A full restart. The streams are registered first, so a relay that
  // refuses them leaves the stored configuration and the old worker as they
  // were.
  if (auto st = registerCamera(camera); !st) return st;
  if (auto st = store->SaveCamera(camera); !st) return st;
  // The old worker has ended before the new one is entered: a camera never
  // has two recorders writing its files.
  if (worker) {
    worker->ctx.cancel();
    worker->done.waitDone();
  }
  {
    base::WriterLock lock(mu);
    cameras[camera.ID] = camera;
  }
  cancelLiveSessions(camera.ID);
  // From here a failure leaves the new configuration stored with no worker;
  // the next save of the camera or a restart starts one.
  if (auto st = writeRelayConfig(); !st) return st;
  startWorker(camera);
  return {};
}

void Service::startWorker(const Camera& camera) {
  Camera c = camera;
  c.motionDefaults();
  Worker w{ctx.withCancel(), base::Context::background().withCancel(),
           std::make_shared<base::Handoff<MotionUpdate>>()};
  const int64_t now = unixMillis();
  {
    base::WriterLock lock(mu);
    workers.insert_or_assign(c.ID, w);
    nvr::Status& st = statuses[c.ID];
    st.MotionState = "starting";
    st.MotionLastFrame = 0;
    // Motion results are not trusted until detection of this worker runs.
    st.MotionUncertainUntil = now;
  }
  wg.go([this, w, c] {
    runCameraWorker(w.ctx, w.motionUpdates, c);
    w.done.cancel();
  });
}

}  // namespace morvane::nvr
