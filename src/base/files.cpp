/*
 * Wraps fsync, mkdir and write so that each failure becomes a Status naming the operation and the
 * path. syncDir flushes a directory through syncFile and closes its descriptor either way.
 * makeDirs creates the parents first by recursion. writeAll loops until every byte is written.
 */
#include "base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace morvane::base {

Status syncFile(int fd, const std::string& name) {
  if (::fsync(fd) != 0) return failErrno("sync " + name, errno);
  return {};
}

Status syncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return failErrno("open " + dir, errno);
  Status st = syncFile(fd, dir);
  ::close(fd);
  return st;
}

Status makeDirs(const std::string& dir) {
  if (dir.empty()) return {};
  struct stat info;
  if (::stat(dir.c_str(), &info) == 0) {
    if (S_ISDIR(info.st_mode)) return {};
    return failErrno("mkdir " + dir, ENOTDIR);
  }
  size_t slash = dir.find_last_of('/');
  // slash > 0 stops at a root slash: "/a/b" recurses to "/a", which does not recurse further.
  if (slash != std::string::npos && slash > 0) {
    if (auto st = makeDirs(dir.substr(0, slash)); !st) return st;
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return failErrno("mkdir " + dir, errno);
  return {};
}

Status writeAll(int fd, std::string_view data, const std::string& name) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return failErrno("write " + name, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace morvane::base
