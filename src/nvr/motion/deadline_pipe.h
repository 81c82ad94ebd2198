// Pipe I/O bounded by a deadline, for talking to a helper process that may
// stall: DeadlineLineReader reads lines, writeBefore writes a block. Neither
// owns its descriptor. Not thread-safe; the caller serialises. Used by
// NativeDetector.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "base/context.h"
#include "base/error.h"

namespace morvane::nvr {

class DeadlineLineReader {
 public:
  DeadlineLineReader(int fd, size_t maxLine) : fd_(fd), max_(maxLine) {}

  // The next line, without its '\n'; a last line without one is delivered at
  // the end of the input. Fails with DeadlineExceeded when no whole line has
  // arrived by deadline, Closed at the end of the input and TooLarge for a
  // line longer than maxLine bytes. A failure ends the reader: the stream may
  // have stopped in the middle of a line, so every later call fails too.
  Result<std::string> next(base::Clock::time_point deadline);

 private:
  const int fd_;
  const size_t max_;
  std::string buf_;  // bytes read past the last delivered line
  bool eof_ = false;
  std::optional<Error> failed_;  // the failure that ended the reader
};

// Writes all of data to fd, which must be non-blocking, by deadline
// (DeadlineExceeded otherwise). A reader that has gone is an error (EPIPE),
// never a SIGPIPE: the signal is held back for the calling thread meanwhile.
morvane::Status writeBefore(int fd, std::span<const uint8_t> data, base::Clock::time_point deadline);

}  // namespace morvane::nvr
