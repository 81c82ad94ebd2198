// The motion members of a camera's runtime Status as motion detection writes
// them: the "starting" and "disabled" forms the supervisor sets at each cycle,
// and the mapping that lets a camera-event fallback loop write its own state
// without touching the camera-event state. Plain functions on a Status the
// caller holds under the service's mu; used by the supervisor and the loop.
#pragma once

#include <cstdint>
#include <functional>

#include "nvr/core/camera.h"

namespace morvane::nvr {

// A new supervisor cycle with detection on: everything of the last run is
// cleared and the moment counts as uncertain.
void markMotionStarting(nvr::Status& s, const Camera& camera, int64_t now);

// Detection switched off. The camera-event times, MotionLastFrame and
// MotionUncertainUntil keep their values.
void markMotionDisabled(nvr::Status& s, const Camera& camera);

// Applies change to s. With localFallback, change sees and writes the
// fallback's MotionFallbackState and MotionFallbackLastFrame as MotionState
// and MotionLastFrame, while the real ones keep the camera-event values.
void applyMotionStatus(nvr::Status& s, bool localFallback, const std::function<void(nvr::Status&)>& change);

}  // namespace morvane::nvr
