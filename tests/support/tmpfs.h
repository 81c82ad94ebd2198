// Tmpfs: a small tmpfs mounted on a fresh temporary directory, for tests that
// need a file system they can really fill; unmounted and removed with the
// object. Mounting needs root: ok() tells whether it worked. Not thread-safe;
// each test owns its own. Declare it before anything that keeps files open
// inside it, so that those are gone when it is unmounted.
#pragma once

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "support/temp_dir.h"

namespace morvane::testing {

class Tmpfs {
 public:
  explicit Tmpfs(uint64_t bytes) {
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
    mounted_ = ::mount("tmpfs", dir_.path().c_str(), "tmpfs", 0, options.c_str()) == 0;
  }
  ~Tmpfs() {
    if (mounted_) ::umount2(dir_.path().c_str(), MNT_DETACH);
  }
  Tmpfs(const Tmpfs&) = delete;
  Tmpfs& operator=(const Tmpfs&) = delete;

  bool ok() const { return mounted_; }
  const std::string& path() const { return dir_.path(); }
  std::string file(const std::string& name) const { return dir_.file(name); }

  // Creates name holding n allocated bytes; false when they do not fit.
  bool fill(const std::string& name, uint64_t n) const {
    int fd = ::open(file(name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    bool ok = ::posix_fallocate(fd, 0, static_cast<off_t>(n)) == 0;
    ::close(fd);
    return ok;
  }

 private:
  TempDir dir_;
  bool mounted_ = false;
};

}  // namespace morvane::testing
