// Facts about the file systems that hold recordings: free space and whether a
// cold-storage folder is mounted. Stateless; safe for concurrent use. Called
// by the maintenance pass, the file collector and the clean-up routes.
#pragma once

#include <cstdint>
#include <string>

namespace morvane::nvr {

// Available blocks times block size of the file system holding dir; 0 when it
// cannot be read, which every caller treats as "no space left".
uint64_t freeSpace(const std::string& dir);

// True when a folder above path, from its own folder up to but excluding the
// root, holds the cold-storage marker ".morvane-store". A cold path whose disk
// is not mounted lies on the mount point's own (empty) folder, so this keeps
// the collector from deleting on a missing disk and recording it as gone.
bool coldMounted(const std::string& path);

}  // namespace morvane::nvr
