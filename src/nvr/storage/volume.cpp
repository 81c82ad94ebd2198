/*
 * Reads free space through statvfs and looks for the cold-storage marker in the parent folders of
 * a path.
 */
#include "nvr/storage/volume.h"

#include <sys/statvfs.h>

#include <filesystem>

namespace morvane::nvr {

uint64_t freeSpace(const std::string& dir) {
  struct statvfs fs {};
  if (::statvfs(dir.c_str(), &fs) != 0) return 0;
  return static_cast<uint64_t>(fs.f_bavail) * static_cast<uint64_t>(fs.f_frsize);
}

bool coldMounted(const std::string& path) {
  namespace fs = std::filesystem;
  // Stops before the root, so a marker in the root folder itself is never found.
  for (fs::path dir = fs::path(path).parent_path(); !dir.empty() && dir != dir.root_path();
       dir = dir.parent_path()) {
    std::error_code ec;
    if (fs::exists(dir / ".morvane-store", ec)) return true;
  }
  return false;
}

}  // namespace morvane::nvr
