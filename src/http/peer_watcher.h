// PeerWatcher: notices, on one thread for the whole server, that the client of
// a request whose handler is running has closed its end, and ends that
// request's context. It asks the kernel for the peer's hang-up only (never for
// readable data), so bytes of a pipelined next request stay unread.
// Safe for concurrent use. Used by the server's connections.
#pragma once

#include <cstdint>
#include <map>
#include <thread>

#include "base/context.h"
#include "base/mutex.h"
#include "http/fd.h"

namespace morvane::http {

class PeerWatcher {
 public:
  PeerWatcher();
  ~PeerWatcher();
  PeerWatcher(const PeerWatcher&) = delete;
  PeerWatcher& operator=(const PeerWatcher&) = delete;

  // Cancels ctx when the peer of fd hangs up. Returns a ticket for unwatch();
  // 0 when the socket could not be watched.
  uint64_t watch(int fd, const base::Context& ctx) EXCLUDES(mu_);
  // Must be called before fd is closed or handed on.
  void unwatch(uint64_t ticket, int fd) EXCLUDES(mu_);

 private:
  void run();

  Fd epoll_;
  Fd wake_;
  base::Mutex mu_;
  uint64_t next_ GUARDED_BY(mu_) = 1;
  // Tickets are never reused, so an event that arrives after unwatch() finds
  // nothing instead of someone else's request.
  std::map<uint64_t, base::Context> watched_ GUARDED_BY(mu_);
  std::thread thread_;
};

}  // namespace morvane::http
