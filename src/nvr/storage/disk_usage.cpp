// Storage accounting: the bytes the data directory holds, by the index's
// running total rather than a walk over the files, and the part of them that
// lies on cold storage.
#include <sys/stat.h>

#include <algorithm>

#include "nvr/core/service.h"

namespace morvane::nvr {

namespace {

// The file's size; 0 when it cannot be examined (it may be gone already).
int64_t sizeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
}

}  // namespace

int64_t Service::diskUsage() {
  int64_t total = 0;
  {
    Store::Conn c(*store);
    if (auto st = c->prepare("SELECT bytes FROM totals WHERE id=1")) {
      if (auto row = st->step(); row && *row) total = st->int64(0);
    }
  }
  // The files being written are not indexed yet; their sizes are read after
  // mu is released.
  std::vector<std::string> writing;
  {
    base::ReaderLock lock(mu);
    for (const auto& [key, path] : activeFiles) writing.push_back(path);
  }
  for (const std::string& path : writing) total += sizeOf(path);
  for (const char* name : {"nvr.sqlite", "nvr.sqlite-wal", "nvr.sqlite-shm", "go2rtc.json", "synthetic.mp4"}) {
    total += sizeOf(opt.Data + "/" + name);
  }
  return total;
}

int64_t Service::coldBytes() {
  Store::Conn c(*store);
  auto st = c->prepare("SELECT COALESCE(SUM(a.size),0) FROM archives a JOIN cold_archives c ON c.archive_id=a.id");
  if (!st) return 0;
  auto row = st->step();
  return row && *row ? st->int64(0) : 0;
}

int64_t Service::hotUsage() { return std::max<int64_t>(0, diskUsage() - coldBytes()); }

}  // namespace morvane::nvr
