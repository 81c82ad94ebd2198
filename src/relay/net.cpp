/*
 * Splits "host:port" text, resolves it with getaddrinfo, and tries each returned address in order
 * until one can be listened on or connected. If none works, it reports the last failure's errno.
 * Connecting uses a non-blocking socket so that waitFd can bound the handshake, then switches the
 * socket back to blocking with Nagle off. localAddress and loopbackAddress turn a bound socket
 * back into text that can be dialed.
 */
#include "relay/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <memory>

namespace morvane::relay {

Result<HostPort> splitHostPort(std::string_view address) {
  // The last colon splits "[::1]:8554" into "[::1]" and "8554" before the brackets go; ":8554"
  // leaves an empty host.
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address \"" + std::string(address) + "\"", ErrorKind::Invalid);
  std::string_view host = address.substr(0, colon);
  std::string_view port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // "" fails, "80x" fails because parsing stops before the end, and "70000" fails the range check.
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value > 65535) {
    return fail("bad port in address \"" + std::string(address) + "\"", ErrorKind::Invalid);
  }
  // The port is kept as its original text, which is what getaddrinfo takes.
  return HostPort{std::string(host), std::string(port)};
}

namespace {

struct AddrInfoFree {
  void operator()(addrinfo* ai) const { freeaddrinfo(ai); }
};

Result<std::unique_ptr<addrinfo, AddrInfoFree>> resolve(const HostPort& hp, bool passive) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = passive ? AI_PASSIVE : 0;
  addrinfo* out = nullptr;
  // An empty host passes null, which with AI_PASSIVE resolves to the wildcard address for
  // listening.
  int rc = getaddrinfo(hp.host.empty() ? nullptr : hp.host.c_str(), hp.port.c_str(), &hints, &out);
  if (rc != 0) return fail("cannot resolve \"" + hp.host + "\": " + gai_strerror(rc));
  return std::unique_ptr<addrinfo, AddrInfoFree>(out);
}

}  // namespace

Result<Fd> listenTCP(std::string_view address) {
  auto hp = splitHostPort(address);
  if (!hp) return fail(hp.error());
  auto ai = resolve(*hp, true);
  if (!ai) return fail(ai.error());
  int lastErr = 0;
  for (addrinfo* a = ai->get(); a != nullptr; a = a->ai_next) {
    Fd fd(::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol));
    if (!fd.valid()) {
      lastErr = errno;
      continue;
    }
    int one = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd.get(), a->ai_addr, a->ai_addrlen) != 0 || ::listen(fd.get(), 128) != 0) {
      lastErr = errno;
      continue;
    }
    return fd;
  }
  return failErrno("listen on " + std::string(address), lastErr);
}

std::string localAddress(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  // Failure gives an empty string rather than an error.
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  char host[INET6_ADDRSTRLEN] = "";
  int port = 0;
  if (ss.ss_family == AF_INET) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &sin->sin_addr, host, sizeof host);
    port = ntohs(sin->sin_port);
    return std::string(host) + ":" + std::to_string(port);
  }
  // Any family other than AF_INET is read as IPv6.
  auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
  inet_ntop(AF_INET6, &sin6->sin6_addr, host, sizeof host);
  port = ntohs(sin6->sin6_port);
  return "[" + std::string(host) + "]:" + std::to_string(port);
}

std::string loopbackAddress(std::string_view bound) {
  if (bound.starts_with("0.0.0.0:")) return "127.0.0.1" + std::string(bound.substr(7));
  if (bound.starts_with("[::]:")) return "[::1]" + std::string(bound.substr(4));
  return std::string(bound);
}

Result<Fd> connectTCP(std::string_view address, std::chrono::milliseconds timeout) {
  auto hp = splitHostPort(address);
  if (!hp) return fail(hp.error());
  auto ai = resolve(*hp, false);
  if (!ai) return fail(ai.error());
  // ECONNREFUSED is reported only when no address was tried at all.
  int lastErr = ECONNREFUSED;
  for (addrinfo* a = ai->get(); a != nullptr; a = a->ai_next) {
    Fd fd(::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol));
    if (!fd.valid()) {
      lastErr = errno;
      continue;
    }
    if (::connect(fd.get(), a->ai_addr, a->ai_addrlen) != 0) {
      if (errno != EINPROGRESS) {
        lastErr = errno;
        continue;
      }
      // waitFd gives 0 both on time-out and on a poll failure; either way the next address is
      // tried.
      if (waitFd(fd.get(), POLLOUT, timeout) == 0) {
        lastErr = ETIMEDOUT;
        continue;
      }
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len);
      if (err != 0) {
        lastErr = err;
        continue;
      }
    }
    // Callers get a blocking socket even though the connect above was non-blocking.
    int flags = ::fcntl(fd.get(), F_GETFL);
    ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
    int one = 1;
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
  }
  return failErrno("connect to " + std::string(address), lastErr);
}

int waitFd(int fd, short events, std::chrono::milliseconds timeout) {
  pollfd p{fd, events, 0};
  for (;;) {
    // A negative timeout becomes poll's -1, with no limit. A signal restarts the wait with the
    // full timeout.
    int rc = ::poll(&p, 1, timeout.count() < 0 ? -1 : static_cast<int>(timeout.count()));
    if (rc < 0 && errno == EINTR) continue;
    // A poll failure other than EINTR is reported as 0, the same as a time-out.
    if (rc <= 0) return 0;
    return p.revents;
  }
}

}  // namespace morvane::relay
