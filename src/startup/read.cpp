#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "startup/snapshot_json.h"
#include "startup/tracker.h"

namespace morvane::startup {

namespace {

constexpr size_t kMaxFileBytes = 65536;

// Closes the descriptor on every path out of Read.
class FileCloser {
 public:
  explicit FileCloser(int fd) : fd_(fd) {}
  ~FileCloser() { ::close(fd_); }
  FileCloser(const FileCloser&) = delete;
  FileCloser& operator=(const FileCloser&) = delete;

 private:
  int fd_;
};

std::unexpected<Error> invalid() { return fail("Invalid startup snapshot", ErrorKind::Invalid); }

}  // namespace

Result<Snapshot> Read(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return failErrno("open " + path, errno);
  FileCloser closer(fd);

  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > off_t(kMaxFileBytes)) {
    return invalid();
  }

  // One byte over the limit, so a file that grew after fstat cannot slip a
  // longer document past it: the decoder then sees a cut-off document.
  std::string text(kMaxFileBytes + 1, '\0');
  size_t got = 0;
  while (got < text.size()) {
    ssize_t n = ::read(fd, text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return invalid();
    if (n == 0) break;
    got += size_t(n);
  }
  text.resize(got);

  // Without exceptions the parser yields a discarded value for bad syntax,
  // and it refuses anything but white space after the document.
  auto doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return invalid();
  auto snapshot = snapshotFromJSON(doc);
  if (!snapshot || !Valid(*snapshot)) return invalid();
  return *snapshot;
}

}  // namespace morvane::startup
