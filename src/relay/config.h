// Config: the relay's configuration file, one JSON object with the members
// "api", "rtsp", "webrtc", "streams", "log" and "ffmpeg". Unknown members are
// ignored; WebRTC is accepted but not served. Read once by the program's main
// routine; a plain value, thread-compatible.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/error.h"
#include "relay/log.h"
#include "relay/source.h"

namespace morvane::relay {

struct Config {
  std::string apiListen = "127.0.0.1:1984";
  std::string rtspListen = "127.0.0.1:8554";
  LogLevel logLevel = LogLevel::Error;
  // Transcoder presets of "ffmpeg:" sources, split into ffmpeg arguments.
  std::vector<std::string> h264 = {"-codec:v", "libx264", "-g", "30", "-preset", "ultrafast", "-tune",
                                   "zerolatency", "-pix_fmt", "yuv420p", "-threads", "1"};
  std::vector<std::string> aac = {"-codec:a", "aac", "-ac", "1", "-ar", "16000", "-b:a", "32k"};
  // Stream name → source. Entries that are not valid are reported in
  // `problems` and left out, so one bad camera cannot keep the others down.
  std::map<std::string, Source> streams;
  std::vector<std::string> problems;
};

// Parses the document. A document that is not a JSON object, or a member of
// the wrong type, is an error.
Result<Config> parseConfig(std::string_view text);
// Reads and parses the file; a missing or unreadable file is an error.
Result<Config> loadConfig(const std::string& path);

}  // namespace morvane::relay
