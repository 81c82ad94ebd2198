// Listener: a listening socket the server accepts connections from, and
// listen(), which opens one for "tcp" host:port addresses or "unix" socket
// paths. Safe for concurrent use: close() may run while another thread is
// blocked in accept(), and wakes it. Called by the server's accept loop; the
// recorder's entry wraps a Listener to mark start-up ready.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "http/fd.h"

namespace morvane::http {

// An accepted connection. The descriptor is close-on-exec.
struct Conn {
  Fd fd;
  // "ip:port" ("[ip]:port" for IPv6); "@" for a unix-socket peer, which has
  // no address.
  std::string remoteAddr;
};

class Listener {
 public:
  virtual ~Listener() = default;

  // Waits for the next connection. After close() (also one that happens
  // during the wait) it fails with kind Closed. Other failures carry errno
  // (sysErrno()), so the caller can tell a momentary shortage of descriptors
  // from a broken socket.
  virtual Result<Conn> accept() = 0;
  // The address listened on: "host:port" with the real port (also when 0 was
  // asked for), or the socket path.
  virtual std::string address() const = 0;
  // Stops listening at once, so new clients are refused; removes a unix
  // socket's file. Idempotent.
  virtual void close() = 0;
};

// network "tcp": address is host:port ("127.0.0.1:0", "[::1]:8090", ":8090"
// for every interface). network "unix": address is the socket's path.
Result<std::unique_ptr<Listener>> listen(const std::string& network, const std::string& address);

}  // namespace morvane::http
