// Socket helpers for the relay's RTSP side: an owned descriptor, TCP listening
// and connecting by "host:port" text, and waiting for readiness with a time
// limit. Thread-compatible: they share no state. Used by the RTSP server, the
// RTSP client and the tests.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/fd.h"

namespace morvane::relay {

using base::Fd;

struct HostPort {
  std::string host;  // empty: every interface
  std::string port;
};

// Splits "host:port", "[v6]:port" or ":port". The port must be 0–65535.
Result<HostPort> splitHostPort(std::string_view address);

// A listening, non-blocking, close-on-exec TCP socket on the address.
Result<Fd> listenTCP(std::string_view address);
// The "host:port" text a socket is bound to (IPv6 hosts in brackets).
std::string localAddress(int fd);

// The address to dial to reach a socket bound to `bound`: a wildcard host
// ("0.0.0.0", "[::]") becomes the matching loopback address.
std::string loopbackAddress(std::string_view bound);

// A connected, blocking, close-on-exec TCP socket, with a time limit for the
// connection to be made.
Result<Fd> connectTCP(std::string_view address, std::chrono::milliseconds timeout);

// Waits until fd is ready for events (POLLIN/POLLOUT). Returns the poll result
// bits, 0 on time-out. A negative timeout waits without a limit.
int waitFd(int fd, short events, std::chrono::milliseconds timeout);

}  // namespace morvane::relay
