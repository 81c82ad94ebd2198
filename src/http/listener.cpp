/*
 * Opens listening sockets and accepts connections from them. listen dispatches to listenTCP or
 * listenUnix, both of which wrap a bound, listening, non-blocking socket in a SocketListener.
 * accept polls that socket together with an eventfd that close() signals, so a blocked caller
 * wakes as soon as the listener closes. The accepting_ count under mu_ decides whether close()
 * itself or the last accept() to return resets the descriptor. Unix listeners also remove their
 * socket file on close.
 */
#include "http/listener.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>

#include "base/mutex.h"

namespace morvane::http {

namespace {

std::string formatAddress(const sockaddr_storage& addr) {
  // Starting empty keeps host a valid string even if inet_ntop writes nothing.
  char host[INET6_ADDRSTRLEN] = "";
  if (addr.ss_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(&addr);
    ::inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(in->sin_port));
  }
  if (addr.ss_family == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(&addr);
    ::inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    return "[" + std::string(host) + "]:" + std::to_string(ntohs(in6->sin6_port));
  }
  // Any other family, here a unix-socket peer, has no printable address.
  return "@";
}

Error closedError() { return Error("accept: listener closed", ErrorKind::Closed); }

// One listening socket of either family. The accepting thread and close()
// share the descriptor: close() shuts it at once when nobody is inside
// accept(), otherwise the last thread to leave accept() does, so a descriptor
// is never closed under a thread that still polls it.
class SocketListener final : public Listener {
 public:
  SocketListener(Fd fd, std::string unixPath)
      : fd_(std::move(fd)), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
        unixPath_(std::move(unixPath)) {
    address_ = unixPath_;
    if (address_.empty()) {
      sockaddr_storage addr{};
      socklen_t len = sizeof addr;
      ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&addr), &len);
      address_ = formatAddress(addr);
    }
  }
  SocketListener(const SocketListener&) = delete;
  SocketListener& operator=(const SocketListener&) = delete;
  ~SocketListener() override { close(); }

  Result<Conn> accept() override {
    int fd;
    {
      base::MutexLock lock(mu_);
      if (closed_) return fail(closedError());
      // Counting this caller keeps close() from resetting fd_ while acceptOn still polls the raw
      // number copied out here.
      ++accepting_;
      fd = fd_.get();
    }
    Result<Conn> out = acceptOn(fd);
    base::MutexLock lock(mu_);
    // The last caller to leave after close() releases the socket that close() had to leave open.
    if (--accepting_ == 0 && closed_) fd_.reset();
    // A connection accepted just as the listener closed is discarded along with out.
    if (closed_) return fail(closedError());
    return out;
  }

  std::string address() const override { return address_; }

  void close() override {
    base::MutexLock lock(mu_);
    if (closed_) return;
    closed_ = true;
    uint64_t one = 1;
    // The write only wakes pollers; its result is ignored because the listener counts as closed
    // either way.
    [[maybe_unused]] ssize_t n = ::write(wake_.get(), &one, sizeof one);
    if (accepting_ == 0) fd_.reset();
    if (!unixPath_.empty()) ::unlink(unixPath_.c_str());
  }

 private:
  Result<Conn> acceptOn(int fd) {
    for (;;) {
      // wake_ is polled alongside the socket so close() can interrupt an otherwise unbounded wait.
      pollfd p[2] = {{fd, POLLIN, 0}, {wake_.get(), POLLIN, 0}};
      if (::poll(p, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return failErrno("accept", errno);
      }
      // Closing wins even when a client is pending at the same moment.
      if (p[1].revents != 0) return fail(closedError());
      sockaddr_storage addr{};
      socklen_t len = sizeof addr;
      // The listening socket is non-blocking, so accept4 reports EAGAIN instead of hanging when
      // another thread took the client first; accepted sockets get only SOCK_CLOEXEC and therefore
      // block.
      int c = ::accept4(fd, reinterpret_cast<sockaddr*>(&addr), &len, SOCK_CLOEXEC);
      if (c >= 0) return Conn{Fd(c), formatAddress(addr)};
      // The client may have gone between poll and accept.
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) {
        continue;
      }
      return failErrno("accept", errno);
    }
  }

  base::Mutex mu_;
  Fd fd_ GUARDED_BY(mu_);
  int accepting_ GUARDED_BY(mu_) = 0;
  bool closed_ GUARDED_BY(mu_) = false;
  const Fd wake_;
  const std::string unixPath_;
  std::string address_;
};

Result<std::unique_ptr<Listener>> listenTCP(const std::string& address) {
  // rfind keeps an IPv6 host's colons together: "[::1]:8090" splits into "[::1]" and "8090" before
  // the brackets are stripped.
  size_t colon = address.rfind(':');
  if (colon == std::string::npos) return fail("listen tcp " + address + ": missing port", ErrorKind::Invalid);
  std::string host = address.substr(0, colon);
  std::string port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* list = nullptr;
  // An empty host with AI_PASSIVE yields wildcard addresses, so ":8090" listens on every
  // interface.
  int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &list);
  if (rc != 0) return fail("listen tcp " + address + ": " + ::gai_strerror(rc), ErrorKind::Invalid);

  // The first address that both binds and listens wins; otherwise the error of the last one tried
  // is returned.
  Error last("listen tcp " + address + ": no usable address");
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    Fd fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol));
    if (!fd.valid()) {
      last = Error::fromErrno("listen tcp " + address, errno);
      continue;
    }
    int one = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd.get(), ai->ai_addr, ai->ai_addrlen) != 0 || ::listen(fd.get(), SOMAXCONN) != 0) {
      last = Error::fromErrno("listen tcp " + address, errno);
      continue;
    }
    ::freeaddrinfo(list);
    return std::make_unique<SocketListener>(std::move(fd), "");
  }
  ::freeaddrinfo(list);
  return fail(last);
}

Result<std::unique_ptr<Listener>> listenUnix(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr.sun_path) {
    return fail("listen unix " + path + ": invalid socket path", ErrorKind::Invalid);
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return failErrno("listen unix " + path, errno);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return failErrno("listen unix " + path, errno);
  }
  if (::listen(fd.get(), SOMAXCONN) != 0) {
    int err = errno;
    ::unlink(path.c_str());
    return failErrno("listen unix " + path, err);
  }
  return std::make_unique<SocketListener>(std::move(fd), path);
}

}  // namespace

Result<std::unique_ptr<Listener>> listen(const std::string& network, const std::string& address) {
  if (network == "tcp") return listenTCP(address);
  if (network == "unix") return listenUnix(address);
  return fail("listen: unknown network " + network, ErrorKind::Invalid);
}

}  // namespace morvane::http
