// Service::LiveSession: one live view of a camera in one profile ("native"
// or "compatible"): its context, its memory buffer and the viewer-use
// bookkeeping. Shared by the service's session map, the session's packager
// task and the viewer requests reading it. used and warm are guarded by the
// service's liveMu; the buffer has its own lock; the rest is fixed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/slots.h"
#include "nvr/core/service.h"
#include "nvr/viewing/live_buffer.h"

namespace morvane::nvr {

struct Service::LiveSession {
  LiveSession(std::string cameraID, std::string profile, base::Context ctx, int64_t used, bool warm)
      : cameraID(std::move(cameraID)), profile(std::move(profile)), ctx(std::move(ctx)), used(used), warm(warm) {}
  LiveSession(const LiveSession&) = delete;
  LiveSession& operator=(const LiveSession&) = delete;

  std::string key() const { return cameraID + "-" + profile; }

  const std::string cameraID;
  const std::string profile;
  const base::Context ctx;  // cancelling it ends the session
  LiveBuffer buffer;

  int64_t used;  // Unix ms of the last viewer request; liveMu
  bool warm;     // kept running without viewers; liveMu

  // A compatible session holds the recorder's one conversion slot for its
  // whole life; only ensureLive (before the task starts) and the packager
  // task (when it ends) touch it.
  std::optional<base::Slot> conversion;
};

}  // namespace morvane::nvr
