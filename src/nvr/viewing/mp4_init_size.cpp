#include "nvr/viewing/mp4_init_size.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace morvane::nvr {

namespace {

constexpr int kMaxBoxes = 64;

uint64_t bigEndian(const unsigned char* p, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = v << 8 | p[i];
  return v;
}

// Reads exactly n bytes at offset; a short read means the header runs past
// the end of the file, which is a box size problem, not an I/O one.
Status readAt(int fd, int64_t offset, unsigned char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::pread(fd, buf + got, n - got, static_cast<off_t>(offset) + static_cast<off_t>(got));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return failErrno("read MP4 box", errno);
    if (r == 0) return fail("invalid MP4 box size");
    got += static_cast<size_t>(r);
  }
  return {};
}

}  // namespace

Result<int64_t> mp4InitSize(int fd, int64_t size) {
  int64_t offset = 0;
  bool sawMoov = false;
  for (int boxes = 0; boxes < kMaxBoxes && offset < size; ++boxes) {
    unsigned char header[16];
    if (auto st = readAt(fd, offset, header, 8); !st) return fail(st.error());
    uint64_t boxSize = bigEndian(header, 4);
    uint64_t headerLen = 8;
    if (boxSize == 1) {  // the real size follows as 64 bits
      if (auto st = readAt(fd, offset + 8, header + 8, 8); !st) return fail(st.error());
      boxSize = bigEndian(header + 8, 8);
      headerLen = 16;
    }
    // Unsigned comparison: a 64-bit size beyond INT64_MAX is caught here too.
    if (boxSize < headerLen || boxSize > static_cast<uint64_t>(size - offset)) {
      return fail("invalid MP4 box size");
    }
    if (std::memcmp(header + 4, "moof", 4) == 0) {
      if (!sawMoov) return fail("missing MP4 initialization");
      return offset;
    }
    if (std::memcmp(header + 4, "moov", 4) == 0) sawMoov = true;
    offset += static_cast<int64_t>(boxSize);
  }
  return fail("missing MP4 media fragments");
}

}  // namespace morvane::nvr
