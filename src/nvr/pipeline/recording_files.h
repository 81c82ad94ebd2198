// The file-system half of a segment's durability: making a recording
// directory durable before ffmpeg writes into it, and flushing a finished
// segment file and its directory entry before it is indexed (steps 1 and 3 of
// docs/design/durability.md). Free functions sharing no state; safe for
// concurrent use. Called by the recorder, indexing and start-up recovery.
#pragma once

#include <string>

#include "base/error.h"

namespace morvane::nvr {

// Creates dir (0700, with parents) and syncs it and every directory above it
// up to and including dataRoot, so the new directory entries survive a power
// loss. Both paths are cleaned first; a dir that does not lie inside dataRoot
// is refused with "recording directory is outside storage" before anything is
// created.
morvane::Status prepareRecordingDirectory(const std::string& dir, const std::string& dataRoot);

// Syncs the file's data, then its parent directory.
morvane::Status flushRecording(const std::string& path);

}  // namespace morvane::nvr
