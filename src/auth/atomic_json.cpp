/*
 * Writes JSON state files so that a reader sees either the old or the new content, and makes
 * session tokens. Both AtomicJSON overloads encode with two-space indentation and share
 * writeAtomically.
 */
#include "auth/atomic_json.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "base/files.h"
#include "base/ids.h"
#include "base/json.h"

namespace morvane::auth {

namespace {

Status writeAtomically(const std::string& path, const std::string& content) {
  std::string dir = std::filesystem::path(path).parent_path().string();
  // A bare file name has no parent path, so the current directory is used.
  if (dir.empty()) dir = ".";
  if (auto st = base::makeDirs(dir); !st) return st;

  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    tmp = dir + "/.state-" + base::randomHex(8);
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    // Only a name collision is retried, with a fresh random name, up to 16 times; any other open
    // error ends the write at once.
    if (fd < 0 && errno != EEXIST) return failErrno("open " + tmp, errno);
  }
  if (fd < 0) return failErrno("open " + tmp, EEXIST);

  Status st = base::writeAll(fd, content, tmp);
  if (st) st = base::syncFile(fd, tmp);
  // The descriptor is closed even after a failed write, but only the first error is kept.
  if (::close(fd) != 0 && st) st = failErrno("close " + tmp, errno);
  if (st && ::rename(tmp.c_str(), path.c_str()) != 0) st = failErrno("rename " + tmp, errno);
  if (!st) {
    ::unlink(tmp.c_str());
    return st;
  }
  // Syncing the directory makes the rename itself persist.
  return base::syncDir(dir);
}

}  // namespace

Status AtomicJSON(const std::string& path, const nlohmann::ordered_json& value) {
  return writeAtomically(path, base::encodeJSON(value, 2));
}

Status AtomicJSON(const std::string& path, const nlohmann::json& value) {
  return writeAtomically(path, base::encodeJSON(value, 2));
}

std::string Token() { return base::randomHex(32); }

}  // namespace morvane::auth
