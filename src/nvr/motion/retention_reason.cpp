// Retention reasons of recorded segments, motion event writes and the rescue
// of buffer footage when detection fails.
#include "nvr/core/service.h"

namespace morvane::nvr {

// Interim: the reason follows the effective mode, so motion-mode footage is
// kept rather than lost to a detector loop that does not run yet.
std::string Service::recordingRetentionReason(int64_t, const Camera& camera) {
  return camera.Mode == "continuous" ? "continuous" : "motion";
}

}  // namespace morvane::nvr
