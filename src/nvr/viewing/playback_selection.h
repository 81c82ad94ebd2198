// The window a playback or export request asks for: a camera and either one
// motion event or an explicit [from, to] in Unix milliseconds, at most seven
// days long. Thread-compatible; called by the playback routes and the clip
// export routes.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace morvane::http {
class Request;
}

namespace morvane::nvr {

class Service;

struct PlaybackSelection {
  std::string CameraID;
  std::string EventID;  // empty unless the window is one motion event
  int64_t Start = 0;
  int64_t End = 0;
};

// The longest window a playlist or export may cover.
inline constexpr int64_t kMaxPlaybackWindowMs = 7 * 24 * 3'600'000LL;

// Reads the selection from the path's camera id and the query ("event", or
// "from" and "to"). Errors carry the sentence the routes send back:
// "camera not found", "event not found" or "choose a playback window of at
// most seven days".
Result<PlaybackSelection> playbackSelection(Service& service, const http::Request& r);

}  // namespace morvane::nvr
