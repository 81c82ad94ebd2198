// Description: a publisher's session description (SDP) reduced to what the
// relay needs — its media sections, their codecs and control names — and
// rewritten for readers with the relay's own control names ("trackID=N").
// Immutable once parsed and shared between threads by const pointer.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "relay/keyframe.h"

namespace morvane::relay {

inline constexpr size_t kMaxTracks = 8;

struct Track {
  std::string media;  // "video", "audio", "application"
  std::string codec;  // the rtpmap encoding name, upper case ("H264", "MPEG4-GENERIC")
  VideoCodec video = VideoCodec::None;
  std::string control;             // the publisher's a=control value
  std::vector<std::string> lines;  // the section's lines without a=control
};

struct Description {
  std::vector<Track> tracks;

  // The description offered to readers of the stream `name`.
  std::string forReaders(std::string_view name) const;
  // The track a publisher's SETUP URI names, or -1. The URI either is the
  // control value itself or ends with "/" and it.
  int trackForPublisherURI(std::string_view uri) const;
};

// Parses a session description. Up to kMaxTracks media sections; more, or
// none, is an error.
Result<Description> parseDescription(std::string_view sdp);

// The track number of a reader's SETUP URI ending in "trackID=N", or -1.
int trackForReaderURI(std::string_view uri);

}  // namespace morvane::relay
