// The live packager's command line: ffmpeg reading a camera's relay stream
// and uploading HLS with fragmented-MP4 files to a session's upload
// receiver. Pure; called by the session's packager task.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace morvane::nvr {

struct PackagerRun {
  std::string profile;     // "native" or "compatible"
  std::string input;       // rtsp:// address of the camera's relay stream
  std::string videoCodec;  // as probed: "h264", "hevc", ...
  std::string audioCodec;  // as probed; empty without audio
  std::string prefix;      // file prefix of this run
  std::string uploadBase;  // "http://127.0.0.1:<port>/<token>/"
  int64_t startNumber = 0; // first media sequence: the Unix second of the start
};

// ffmpeg's arguments, without the program name.
std::vector<std::string> packagerArgs(const PackagerRun& run);

}  // namespace morvane::nvr
