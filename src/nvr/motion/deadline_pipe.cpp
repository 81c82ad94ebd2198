#include "nvr/motion/deadline_pipe.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <utility>

namespace morvane::nvr {

namespace {

// Waits until fd is ready for events; false when deadline passes first. A
// deadline already past still reports a descriptor that is ready now. Hang-up
// and error conditions count as ready: the read or write that follows
// reports them.
Result<bool> readyBefore(int fd, short events, base::Clock::time_point deadline) {
  for (;;) {
    auto left = std::max(deadline - base::Clock::now(), base::Clock::duration::zero());
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(left);
    timespec ts{secs.count(), std::chrono::duration_cast<std::chrono::nanoseconds>(left - secs).count()};
    pollfd p{fd, events, 0};
    int rc = ::ppoll(&p, 1, &ts, nullptr);
    if (rc > 0) return true;
    if (rc == 0) return false;
    if (errno != EINTR) return failErrno("poll", errno);
  }
}

Error deadlineError() { return Error("i/o timeout", ErrorKind::DeadlineExceeded); }

}  // namespace

Result<std::string> DeadlineLineReader::next(base::Clock::time_point deadline) {
  if (failed_) return fail(*failed_);
  auto stop = [this](Error e) {
    failed_ = e;
    return fail(std::move(e));
  };
  for (;;) {
    size_t nl = buf_.find('\n');
    if ((nl == std::string::npos ? buf_.size() : nl) > max_) {
      return stop(Error("line longer than " + std::to_string(max_) + " bytes", ErrorKind::TooLarge));
    }
    if (nl != std::string::npos) {
      std::string line = buf_.substr(0, nl);
      buf_.erase(0, nl + 1);
      return line;
    }
    if (eof_) {
      if (buf_.empty()) return stop(Error("end of output", ErrorKind::Closed));
      return std::exchange(buf_, {});
    }
    Result<bool> ready = readyBefore(fd_, POLLIN, deadline);
    if (!ready) return stop(ready.error());
    if (!*ready) return stop(deadlineError());
    // The buffer stays within maxLine plus one read: a longer line fails above.
    char chunk[256];
    ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return stop(Error::fromErrno("read", errno));
    if (n == 0) {
      eof_ = true;
    } else {
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }
}

morvane::Status writeBefore(int fd, std::span<const uint8_t> data, base::Clock::time_point deadline) {
  // A write to a pipe without readers raises SIGPIPE at the writing thread,
  // which would end the recorder. Blocked here, the signal stays pending
  // instead and is taken back below, unless one was pending already (then it
  // is not ours to take).
  sigset_t pipeSignal, old, pending;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipeSignal, &old);
  sigpending(&pending);
  const bool wasPending = sigismember(&pending, SIGPIPE) == 1;

  morvane::Status result;
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n >= 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN) {
      result = failErrno("write", errno);
      break;
    }
    Result<bool> ready = readyBefore(fd, POLLOUT, deadline);
    if (!ready || !*ready) {
      result = fail(ready ? deadlineError() : ready.error());
      break;
    }
  }

  if (!result && result.error().sysErrno() == EPIPE && !wasPending) {
    timespec zero{};
    while (::sigtimedwait(&pipeSignal, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return result;
}

}  // namespace morvane::nvr
