// ConnPool: the HTTP client's idle kept-alive connections, a few per
// address. Safe for concurrent use. Owned by a Client and shared with the
// responses it opened, which give their connection back when they end.
#pragma once

#include <chrono>
#include <deque>
#include <map>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/mutex.h"
#include "http/fd.h"

namespace morvane::http {

class ConnPool {
 public:
  ConnPool(size_t maxPerKey, std::chrono::milliseconds maxIdle) : maxPerKey_(maxPerKey), maxIdle_(maxIdle) {}
  ConnPool(const ConnPool&) = delete;
  ConnPool& operator=(const ConnPool&) = delete;

  // The most recently parked connection for key that still looks usable: idle
  // for less than maxIdle, and with nothing to read, since a server has
  // nothing to say between requests unless it closed the connection. Stale
  // ones are closed on the way.
  std::optional<Fd> take(const std::string& key) EXCLUDES(mu_);
  // Parks a connection that has finished a response cleanly; closes it when
  // key already has maxPerKey.
  void put(const std::string& key, Fd fd) EXCLUDES(mu_);

 private:
  struct Idle {
    Fd fd;
    base::Clock::time_point since;
  };

  const size_t maxPerKey_;
  const std::chrono::milliseconds maxIdle_;
  base::Mutex mu_;
  std::map<std::string, std::deque<Idle>> idle_ GUARDED_BY(mu_);
};

}  // namespace morvane::http
