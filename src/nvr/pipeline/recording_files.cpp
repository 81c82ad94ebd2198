#include "nvr/pipeline/recording_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <vector>

#include "base/files.h"

namespace morvane::nvr {

namespace {

namespace fs = std::filesystem;

// The lexical form of p: ".", ".." and repeated separators resolved, no
// trailing separator (except for "/" itself).
fs::path clean(const std::string& p) {
  fs::path cleaned = fs::path(p).lexically_normal();
  if (!cleaned.has_filename() && cleaned.has_relative_path()) cleaned = cleaned.parent_path();
  return cleaned;
}

// dir lies inside root (or is root): its path relative to root is neither
// absolute nor leads out through "..". The test is lexical, so a relative
// dir is never inside an absolute root or the other way round.
bool inside(const fs::path& dir, const fs::path& root) {
  if (dir.is_absolute() != root.is_absolute()) return false;
  fs::path rel = dir.lexically_relative(root);
  return !rel.empty() && *rel.begin() != "..";
}

}  // namespace

morvane::Status prepareRecordingDirectory(const std::string& dir, const std::string& dataRoot) {
  const fs::path cleanDir = clean(dir);
  const fs::path root = clean(dataRoot);
  if (!inside(cleanDir, root)) return fail("recording directory is outside storage");
  if (auto st = base::makeDirs(cleanDir.string()); !st) return st;
  // Each directory's entry lives in its parent, so syncing from the new
  // directory up to the root makes the whole chain durable.
  std::vector<fs::path> chain{root};
  for (const fs::path& part : cleanDir.lexically_relative(root)) {
    if (part != ".") chain.push_back(chain.back() / part);
  }
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    if (auto st = base::syncDir(it->string()); !st) return st;
  }
  return {};
}

morvane::Status flushRecording(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return failErrno("open " + path, errno);
  morvane::Status st = base::syncFile(fd, path);
  ::close(fd);
  if (!st) return st;
  return base::syncDir(clean(path).parent_path().string());
}

}  // namespace morvane::nvr
