// ConnTable: the server's open connections, whether each is busy with a
// request or idle between requests, the connection cap, and the shutdown
// flag. Shutdown shuts idle sockets at once and busy ones only when asked
// (cutAll). Safe for concurrent use. Owned by the server, used by its accept
// loop and its connections.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <optional>

#include "base/context.h"
#include "base/mutex.h"

namespace morvane::http {

class ConnTable {
 public:
  explicit ConnTable(size_t max) : max_(max) {}
  ConnTable(const ConnTable&) = delete;
  ConnTable& operator=(const ConnTable&) = delete;

  // Waits until fewer than max connections are open. False once shutting down.
  bool waitRoom() EXCLUDES(mu_);
  // Registers an accepted socket as idle. Nothing when shutting down.
  std::optional<uint64_t> add(int fd) EXCLUDES(mu_);
  // A request begins on the connection. False when shutting down: the
  // connection should close instead.
  bool setBusy(uint64_t id) EXCLUDES(mu_);
  void setIdle(uint64_t id) EXCLUDES(mu_);
  // Must happen before the socket is closed or handed on, so shutdown never
  // touches a descriptor number that has been reused.
  void remove(uint64_t id) EXCLUDES(mu_);

  bool shuttingDown() const EXCLUDES(mu_);
  // Sets the flag and shuts every idle socket; busy connections finish their
  // request and then close.
  void beginShutdown() EXCLUDES(mu_);
  // True when every connection has gone by the deadline.
  bool waitEmpty(base::Clock::time_point deadline) EXCLUDES(mu_);
  // Shuts every remaining socket, waking threads blocked on them.
  void cutAll() EXCLUDES(mu_);

 private:
  struct Entry {
    int fd;
    bool busy;
  };

  const size_t max_;
  mutable base::Mutex mu_;
  std::condition_variable_any cv_;
  std::map<uint64_t, Entry> conns_ GUARDED_BY(mu_);
  uint64_t next_ GUARDED_BY(mu_) = 1;
  bool shutting_ GUARDED_BY(mu_) = false;
};

}  // namespace morvane::http
