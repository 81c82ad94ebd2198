/*
 * Runs the accept loop and hands each accepted socket to an RtspConnection on its own task. One
 * poll waits on both the listener and the stop eventfd, which is also passed to every connection
 * along with the shared context. stop() signals the eventfd and cancels that context. Both run()
 * and the destructor wait for the connection tasks, which use this object's members.
 */
#include "relay/rtsp_server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "relay/log.h"
#include "relay/rtsp_connection.h"

namespace morvane::relay {

RtspServer::RtspServer(Relay& relay, Fd listener, RtspLimits limits)
    : relay_(relay),
      listener_(std::move(listener)),
      limits_(limits),
      stop_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      ctx_(base::Context::background().withCancel()) {}

RtspServer::~RtspServer() {
  stop();
  connections_.wait();
}

void RtspServer::stop() {
  uint64_t one = 1;
  // An eventfd write adds to its counter, so repeated stop() calls keep it readable; the context
  // is cancelled whatever the write returns.
  [[maybe_unused]] ssize_t n = ::write(stop_.get(), &one, sizeof one);
  ctx_.cancel();
}

void RtspServer::run() {
  for (;;) {
    pollfd p[2] = {{listener_.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
    int rc = ::poll(p, 2, -1);
    // EINTR leads to another poll; any other poll failure ends accepting.
    if (rc < 0 && errno != EINTR) break;
    // Any event on the stop eventfd ends the loop before another accept.
    if (p[1].revents) break;
    if (!(p[0].revents & POLLIN)) continue;
    Fd sock(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!sock.valid()) {
      // Out of descriptors or a connection reset before accept: the
      // listener itself is fine; pause briefly rather than spin.
      if (errno == EMFILE || errno == ENFILE) waitFd(stop_.get(), POLLIN, std::chrono::milliseconds(100));
      continue;
    }
    // Over the limit the socket is closed as sock leaves scope, and the client gets no response.
    if (active_.load() >= limits_.maxConnections) {
      logAt(LogLevel::Warn, "rtsp: connection limit reached; refusing a client");
      continue;
    }
    int one = 1;
    ::setsockopt(sock.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Counted before the task starts and lowered only after serve() returns, so connections still
    // being set up count toward the limit.
    active_++;
    connections_.go([this, s = std::make_shared<Fd>(std::move(sock))]() mutable {
      RtspConnection(relay_, std::move(*s), stop_.get(), ctx_, limits_).serve();
      active_--;
    });
  }
  connections_.wait();
}

}  // namespace morvane::relay
