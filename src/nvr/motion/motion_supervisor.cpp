// The motion supervisor of one camera. Until motion detection is built it
// runs no detector: it only acknowledges each update, so the worker and the
// camera save path that wait for it go on.
#include "nvr/core/service.h"

namespace morvane::nvr {

void Service::superviseMotion(base::Context ctx, std::shared_ptr<base::Handoff<MotionUpdate>> updates,
                              Camera) {
  while (auto update = updates->receive(ctx)) update->done.cancel();
}

}  // namespace morvane::nvr
