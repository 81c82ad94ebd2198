// freePort: a TCP port on 127.0.0.1 that nothing listens on right now, for
// programs that must be told their address before they start (port 0 cannot
// be passed to them). Thread-compatible.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace morvane::testing {

// Binds port 0, reads the port the kernel chose and closes the socket. The
// kernel hands out ephemeral ports in turn, so the port stays free long
// enough for the program under test to take it.
inline int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

inline std::string freeAddress() { return "127.0.0.1:" + std::to_string(freePort()); }

}  // namespace morvane::testing
