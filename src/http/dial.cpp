#include "http/dial.h"

#include <fmt/format.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace morvane::http {

namespace {

// Connects a fresh socket to addr; what prefixes every error.
Result<Fd> connectTo(int family, const sockaddr* addr, socklen_t len,
                     std::optional<base::Clock::time_point> deadline, const base::Context& ctx,
                     const std::string& what) {
  if (auto st = ctx.err(); !st) return wrapped(what, st.error());
  Fd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return failErrno(what, errno);
  if (::connect(fd.get(), addr, len) == 0) return fd;
  // A unix socket whose backlog is full says EAGAIN and cannot be waited
  // for; that is reported like any other refusal.
  if (errno != EINPROGRESS) return failErrno(what, errno);

  bool timedOut = false;
  {
    // Shutting a socket that is still connecting aborts the attempt and
    // wakes the poll below, so cancellation needs no second descriptor.
    int sock = fd.get();
    base::OnCancel cut(ctx, [sock] { ::shutdown(sock, SHUT_RDWR); });
    for (;;) {
      int timeout = -1;
      if (deadline) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - base::Clock::now());
        if (left.count() <= 0) {
          timedOut = true;
          break;
        }
        timeout = static_cast<int>(std::min<int64_t>(left.count(), 1 << 30));
      }
      pollfd p{sock, POLLOUT, 0};
      int n = ::poll(&p, 1, timeout);
      if (n > 0) break;
      if (n < 0 && errno != EINTR) return failErrno(what, errno);
    }
  }
  if (auto st = ctx.err(); !st) return wrapped(what, st.error());
  if (timedOut) return fail(what + ": i/o timeout", ErrorKind::DeadlineExceeded);
  int err = 0;
  socklen_t errLen = sizeof err;
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &errLen) != 0) err = errno;
  if (err != 0) return failErrno(what, err);
  return fd;
}

}  // namespace

Result<Fd> dialTCP(const std::string& host, uint16_t port, std::optional<base::Clock::time_point> deadline,
                   const base::Context& ctx) {
  bool v6 = host.find(':') != std::string::npos;
  std::string what = v6 ? fmt::format("dial tcp [{}]:{}", host, port) : fmt::format("dial tcp {}:{}", host, port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* list = nullptr;
  std::string service = std::to_string(port);
  int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
  if (rc != 0) return fail(fmt::format("{}: {}", what, ::gai_strerror(rc)), ErrorKind::NotFound);
  Error last(what + ": no address");
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    auto fd = connectTo(ai->ai_family, ai->ai_addr, ai->ai_addrlen, deadline, ctx, what);
    if (fd) {
      ::freeaddrinfo(list);
      return fd;
    }
    last = fd.error();
    // Waiting ran out or was called off: later addresses would fare no better.
    if (last.is(ErrorKind::DeadlineExceeded) || last.is(ErrorKind::Cancelled)) break;
  }
  ::freeaddrinfo(list);
  return fail(last);
}

Result<Fd> dialUnix(const std::string& path, std::optional<base::Clock::time_point> deadline,
                    const base::Context& ctx) {
  std::string what = "dial unix " + path;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr.sun_path) {
    return fail(what + ": invalid socket path", ErrorKind::Invalid);
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return connectTo(AF_UNIX, reinterpret_cast<const sockaddr*>(&addr), sizeof addr, deadline, ctx, what);
}

}  // namespace morvane::http
