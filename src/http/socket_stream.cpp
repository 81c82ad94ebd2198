/*
 * Puts a connected socket into nonblocking mode and offers blocking-style readv and writev on it
 * by retrying after EINTR and polling after EAGAIN. Reads give up when deadline_ passes; writes
 * wait for writability without a limit. Results come as boost error codes: eof for a zero-byte
 * read, beast's timeout for a passed deadline, otherwise the errno. writeAll gathers string pieces
 * and keeps calling writev until every byte is sent.
 */
#include "http/socket_stream.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/error.hpp>
#include <boost/beast/core/error.hpp>
#include <fmt/format.h>
#include <cerrno>
#include <chrono>
#include <vector>

namespace morvane::http {

SocketStream::SocketStream(int fd) : fd_(fd) {
  int flags = ::fcntl(fd_, F_GETFL);
  // If F_GETFL fails the descriptor's flags are left unchanged.
  if (flags >= 0) ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
}

bool SocketStream::waitFor(short events, std::optional<base::Clock::time_point> deadline) {
  for (;;) {
    int timeout = -1;
    if (deadline) {
      // Rounding up turns 0.3 ms left into a 1 ms poll rather than a zero timeout; nothing left
      // means give up.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - base::Clock::now());
      if (left.count() <= 0) return false;
      // Clamped to 2^30 ms so the value fits poll's int timeout.
      timeout = static_cast<int>(std::min<int64_t>(left.count(), 1 << 30));
    }
    pollfd p{fd_, events, 0};
    int n = ::poll(&p, 1, timeout);
    if (n > 0) return true;  // readiness, hang-up or error: the next call reports which
    // After EINTR, or after a poll timeout, the loop recomputes the time left, and a passed
    // deadline returns false.
    if (n < 0 && errno != EINTR) return true;
  }
}

bool SocketStream::waitReadable(std::optional<base::Clock::time_point> deadline) {
  return waitFor(POLLIN, deadline);
}

size_t SocketStream::readv(Iovecs& v, boost::system::error_code& ec) {
  ec = {};
  // An empty vector returns 0 with no error set.
  if (v.n == 0) return 0;
  for (;;) {
    ssize_t n = ::readv(fd_, v.v, v.n);
    if (n > 0) return static_cast<size_t>(n);
    if (n == 0) {
      ec = boost::asio::error::eof;
      return 0;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      ec = boost::system::error_code(errno, boost::system::system_category());
      return 0;
    }
    if (!waitFor(POLLIN, deadline_)) {
      ec = boost::beast::error::timeout;
      return 0;
    }
  }
}

size_t SocketStream::writev(Iovecs& v, boost::system::error_code& ec) {
  ec = {};
  if (v.n == 0) return 0;
  msghdr msg{};
  msg.msg_iov = v.v;
  msg.msg_iovlen = static_cast<size_t>(v.n);
  for (;;) {
    // MSG_NOSIGNAL: a peer that went away is an error value, not a SIGPIPE.
    ssize_t n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL);
    // Partial writes are returned as they are; writeAll advances past them.
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      ec = boost::system::error_code(errno, boost::system::system_category());
      return 0;
    }
    // Waits for writability with no deadline, then retries the send.
    waitFor(POLLOUT, std::nullopt);
  }
}

Status SocketStream::writeAll(std::initializer_list<std::string_view> pieces) {
  std::vector<iovec> iov;
  for (std::string_view p : pieces) {
    // Empty pieces are skipped, so every entry has a positive length.
    if (!p.empty()) iov.push_back(iovec{const_cast<char*>(p.data()), p.size()});
  }
  size_t first = 0;
  while (first < iov.size()) {
    Iovecs v;
    // At most kMaxIovecs entries per call; the rest go out in later rounds.
    for (size_t i = first; i < iov.size() && v.n < kMaxIovecs; ++i) v.v[v.n++] = iov[i];
    boost::system::error_code ec;
    size_t n = writev(v, ec);
    if (ec) {
      return fail(Error(fmt::format("write to connection: {}", ec.message()), ErrorKind::Closed));
    }
    // Drop what was written: whole pieces first, then the front of a partial one.
    while (n > 0 && n >= iov[first].iov_len) n -= iov[first++].iov_len;
    if (n > 0) {
      iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + n;
      iov[first].iov_len -= n;
    }
  }
  return {};
}

}  // namespace morvane::http
