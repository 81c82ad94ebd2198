// Where a segment's media lies now: its own file, or a stretch of an archive
// file, and the media-tool arguments that cut that stretch out. Values are
// thread-compatible; mediaSlice is safe for concurrent use (it goes through
// the store). Called by playback preparation and thumbnail rendering.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace morvane::nvr {

class Store;

struct MediaSlice {
  std::string ArchiveID;  // empty while the segment is a file of its own
  double Offset = 0;      // seconds into the archive
  double Duration = 0;    // seconds

  // "-ss" and the offset, placed before the tool's "-i"; nothing for a
  // segment in its own file.
  std::vector<std::string> inputArgs() const;
  // "-t" and the duration, placed after the input; nothing for a segment in
  // its own file.
  std::vector<std::string> outputArgs() const;
};

// The segment's row of segment_media; a segment without a row is a file of
// its own. Fails only with the database's error.
Result<MediaSlice> mediaSlice(Store& store, const std::string& segmentID);

}  // namespace morvane::nvr
