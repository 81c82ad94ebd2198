// The camera worker: owns one camera's recorder run and motion supervisor,
// hands them configuration changes, and once a second re-evaluates the
// camera's effective mode so schedules take effect without any trigger.
#include <chrono>
#include <optional>
#include <thread>

#include "nvr/core/service.h"
#include "nvr/pipeline/recording_policy.h"
#include "nvr/pipeline/wait_signal.h"

namespace morvane::nvr {

namespace {

using namespace std::chrono_literals;

// The camera as motion detection sees it. A scheduled camera keeps detecting
// through its continuous hours, so motion events (and the footage they keep)
// exist from the moment the schedule turns to motion.
Camera motionView(Camera c) {
  if (!c.ScheduleID.empty() && c.Mode != "disabled") c.Mode = "motion";
  return c;
}

// One recorder run: started when the mode leaves "disabled", stopped only
// when it returns there or the worker ends. A run whose task returned by
// itself still counts as running, so a camera whose directory cannot be made
// is not retried every second.
struct RecorderRun {
  base::Context ctx;
  std::shared_ptr<RecordingPolicy> policy;
  std::thread task;
};

}  // namespace

void Service::runCameraWorker(base::Context wctx, std::shared_ptr<base::Handoff<MotionUpdate>> updates,
                              Camera camera) {
  auto motionUpdates = std::make_shared<base::Handoff<MotionUpdate>>();
  base::Context motionCtx = wctx.withCancel();
  Camera previous = effectiveCamera(unixMillis(), camera);
  std::thread motion([this, motionCtx, motionUpdates, view = motionView(previous)] {
    superviseMotion(motionCtx, motionUpdates, view);
  });

  std::optional<RecorderRun> recorder;
  auto stopRecorder = [&recorder] {
    if (!recorder) return;
    recorder->ctx.cancel();
    recorder->task.join();
    recorder.reset();
  };
  auto apply = [&](const Camera& effective) {
    if (effective.Mode == "disabled") {
      stopRecorder();
      status(camera.ID, [](nvr::Status& s) {
        s.State = "disabled";
        s.Message = "Recording disabled";
        s.RecorderPID = 0;
      });
    } else if (recorder) {
      recorder->policy->set(effective.Mode, unixMillis());
    } else {
      auto policy = std::make_shared<RecordingPolicy>(effective.Mode);
      base::Context rctx = wctx.withCancel();
      recorder.emplace(RecorderRun{
          rctx, policy, std::thread([this, rctx, policy, camera] { recordLoop(rctx, policy, camera); })});
    }
  };
  apply(previous);

  // A steady one-second ticker; updates arriving between ticks do not move it.
  auto nextTick = base::Clock::now() + 1s;
  for (;;) {
    std::optional<MotionUpdate> update = updates->receive(wctx.withDeadline(nextTick));
    if (wctx.done()) break;
    if (update) {
      camera = update->camera;
    } else {
      nextTick += 1s;
      if (nextTick < base::Clock::now()) nextTick = base::Clock::now() + 1s;
    }
    Camera effective = effectiveCamera(unixMillis(), camera);
    apply(effective);

    Camera before = motionView(previous);
    Camera after = motionView(effective);
    if (update || before.Mode != after.Mode || before.Motion != after.Motion) {
      MotionUpdate next{after, base::Context::background().withCancel()};
      if (!motionUpdates->send(wctx, next) || !waitSignal(next.done, wctx)) break;
    }
    previous = std::move(effective);
    if (update) update->done.cancel();
  }

  // The recorder first, so its ffmpeg has exited before detection stops.
  stopRecorder();
  motionCtx.cancel();
  motion.join();
}

}  // namespace morvane::nvr
