// Where the media fragments of a fragmented MP4 begin: the length of its
// initialization section ("ftyp" and "moov"), found by walking the top-level
// boxes. Pure over an open file; safe for concurrent use. Called by the
// playback routes to split a cache file into init.mp4 and stream.m4s.
#pragma once

#include <cstdint>

#include "base/error.h"

namespace morvane::nvr {

// The offset of the first "moof" box of the size bytes of fd (read with
// pread, so the descriptor's position is untouched). At most 64 boxes are
// read. Errors: "invalid MP4 box size" (a box shorter than its header or
// longer than the rest of the file), "missing MP4 initialization" (no "moov"
// before the first "moof"), "missing MP4 media fragments" (no "moof").
Result<int64_t> mp4InitSize(int fd, int64_t size);

}  // namespace morvane::nvr
