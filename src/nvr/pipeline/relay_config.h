// The relay's configuration document: listen addresses, the stream table
// built from the cameras, and the transcoder presets of the compatibility
// streams. Thread-compatible functions; Service::writeRelayConfig writes the
// document, the camera registration builds its API calls from the same
// source texts.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "nvr/core/camera.h"
#include "nvr/core/options.h"

namespace morvane::nvr {

// The relay's own H.264/AAC transcode of the camera's main stream.
std::string compatSource(const std::string& cameraID);

// The synthetic clip looped forever as MPEG-TS on standard output.
std::string syntheticSource(const std::string& clipPath);

// The whole document for opt and cameras; removed cameras contribute nothing.
// nlohmann::json keeps members in ascending key order.
nlohmann::json relayConfig(const Options& opt, const std::vector<Camera>& cameras);

}  // namespace morvane::nvr
