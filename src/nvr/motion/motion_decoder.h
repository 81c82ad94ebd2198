// The motion decoder: the ffmpeg run that turns a camera's relay stream into
// grey analysis pictures on its standard output, and the reading of those
// pictures. Stateless functions; safe for concurrent use. Used by the motion
// loop and the motion pipeline benchmark.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "nvr/core/camera.h"

namespace morvane::nvr {

// ffmpeg's arguments: the camera's relay stream (its sub-stream when it has
// one, since the pictures are scaled down anyway) as two pictures a second of
// 160 x 90 grey bytes, with one decoding and one filter thread.
std::vector<std::string> motionDecoderArguments(const std::string& relayRTSP, const Camera& camera);

// Fills picture from fd (blocking). Fails with Closed at the end of the
// stream, including in the middle of a picture, or with the read error.
morvane::Status readPicture(int fd, std::span<uint8_t> picture);

}  // namespace morvane::nvr
