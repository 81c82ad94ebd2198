// splice: copies bytes both ways between two connected sockets, for a
// connection that has left HTTP (a websocket passed through the reverse
// proxy). Thread-safe function; it runs one extra thread while it works.
#pragma once

#include "base/context.h"

namespace morvane::http {

// Copies a→b and b→a until either side closes or fails, or ctx ends; then
// shuts both sockets down and returns. The descriptors stay the caller's.
void splice(const base::Context& ctx, int a, int b);

}  // namespace morvane::http
