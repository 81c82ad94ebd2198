// Figures about the running process that every tracker publish records.
// Stateless; safe for concurrent use. Called by the startup tracker.
#pragma once

#include <cstdint>

namespace morvane::startup {

// Live threads of this process, from /proc/self/status; at least 1.
int liveThreads();

// Bytes the allocator has handed out to objects still alive, including
// chunks it mapped on their own.
uint64_t heapBytes();

}  // namespace morvane::startup
