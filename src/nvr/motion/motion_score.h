// MotionScore: the frame-difference measure of the built-in detector. A pure
// function; safe for concurrent use. Called by DifferenceDetector.
#pragma once

#include <vector>

#include "nvr/motion/picture.h"

namespace morvane::nvr {

// The percentage (0 to 100) of watched pixels whose change from previous to
// current lies more than 18 grey levels away from the mean change of the
// watched area. Subtracting the mean makes a uniform brightness shift (an
// iris or exposure step) score 0. A pixel is watched when zones holds true
// for its cell. 0 unless both pictures have kPictureBytes bytes and zones
// has kZoneCells entries, and 0 when no cell is watched.
double MotionScore(Picture previous, Picture current, const std::vector<bool>& zones);

}  // namespace morvane::nvr
