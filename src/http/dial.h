// Dialling: opens a client connection to a TCP host and port or to a unix
// socket path, giving up at a deadline or when a context ends. Thread-safe
// functions. Used by the HTTP client.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "http/fd.h"

namespace morvane::http {

// Tries every address the host resolves to, in order (the name lookup itself
// cannot be interrupted; the system's own callers use addresses or
// "localhost"). The socket comes back
// close-on-exec and non-blocking. Failures read "dial tcp host:port: <why>";
// a deadline that passes gives kind DeadlineExceeded ("i/o timeout"), an ended
// context its own error.
Result<Fd> dialTCP(const std::string& host, uint16_t port, std::optional<base::Clock::time_point> deadline,
                   const base::Context& ctx);

// Failures read "dial unix <path>: <why>".
Result<Fd> dialUnix(const std::string& path, std::optional<base::Clock::time_point> deadline,
                    const base::Context& ctx);

}  // namespace morvane::http
