// The retention reason of a finished segment, decided from the camera's
// effective mode and its motion status. A pure function; safe for concurrent
// use. Service::recordingRetentionReason calls it with a copy of the status
// taken under the service's read lock.
#pragma once

#include <cstdint>
#include <string>

#include "nvr/core/camera.h"

namespace morvane::nvr {

// "continuous", "motion", "buffer" or "outage" for a segment starting at
// start, recorded in mode, classified at now (all Unix ms). Motion-mode
// footage is only "buffer" when detection is healthy now and has had no
// uncertain moment since the segment began; otherwise it is kept.
std::string retentionReason(const std::string& mode, const nvr::Status& s, int64_t start, int64_t now);

}  // namespace morvane::nvr
