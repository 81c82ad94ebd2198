// The HLS playlist of a playback window: one fragmented-MP4 entry (its own
// initialization section and media) per recorded segment, separated by
// discontinuities. Pure; safe for concurrent use. Called by the playlist route.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "nvr/core/recording_index.h"

namespace morvane::nvr {

// The playlist text. live: the window is a motion event still being
// recorded, so the playlist is an EVENT playlist without an end; otherwise a
// finished VOD playlist. compatible: the entries name the transcoded copies.
std::string recordingPlaylist(const std::vector<Segment>& segments, bool compatible, bool live);

// A Unix-millisecond instant as an RFC 3339 UTC time, fraction digits only as
// far as they are not zero: "2023-11-14T22:13:20.5Z".
std::string rfc3339Millis(int64_t ms);

}  // namespace morvane::nvr
