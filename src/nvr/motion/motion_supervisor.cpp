// The motion supervisor of one camera: runs the camera's detection (the local
// loop or the camera-event session) as one cycle per configuration, and tears
// the cycle down completely before the next one starts, so a camera never
// has two loops or two decoders at once.
#include <optional>
#include <thread>

#include "nvr/core/service.h"
#include "nvr/motion/motion_status.h"

namespace morvane::nvr {

void Service::superviseMotion(base::Context ctx, std::shared_ptr<base::Handoff<MotionUpdate>> updates,
                              Camera camera) {
  std::optional<base::Context> applied;  // the done signal of the update being applied
  for (;;) {
    base::Context cycle = ctx.withCancel();
    std::thread task;  // joining it is waiting for the cycle to finish
    if (!camera.Motion || camera.Mode == "disabled") {
      status(camera.ID, [&](nvr::Status& s) { markMotionDisabled(s, camera); });
      if (!this->ctx.done()) resolveActivity("motion-" + camera.ID, "Motion detection was disabled.");
    } else {
      const int64_t now = unixMillis();
      status(camera.ID, [&](nvr::Status& s) { markMotionStarting(s, camera, now); });
      task = std::thread([this, cycle, camera] {
        if (camera.MotionEngine == "onvif") {
          cameraEventLoop(cycle, camera);
        } else {
          motionLoop(cycle, camera);
        }
      });
    }
    if (applied) applied->cancel();
    applied.reset();

    std::optional<MotionUpdate> update = updates->receive(ctx);
    cycle.cancel();
    if (task.joinable()) task.join();
    if (!update) return;
    camera = std::move(update->camera);
    applied = std::move(update->done);
  }
}

}  // namespace morvane::nvr
