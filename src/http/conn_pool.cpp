#include "http/conn_pool.h"

#include <poll.h>

namespace morvane::http {

namespace {

bool quiet(int fd) {
  pollfd p{fd, POLLIN | POLLRDHUP, 0};
  return ::poll(&p, 1, 0) == 0;
}

}  // namespace

std::optional<Fd> ConnPool::take(const std::string& key) {
  for (;;) {
    Idle idle;
    {
      base::MutexLock lock(mu_);
      auto it = idle_.find(key);
      if (it == idle_.end()) return std::nullopt;
      idle = std::move(it->second.back());
      it->second.pop_back();
      if (it->second.empty()) idle_.erase(it);
    }
    // Checked outside the lock; a stale connection is closed as idle goes.
    if (base::Clock::now() - idle.since < maxIdle_ && quiet(idle.fd.get())) return std::move(idle.fd);
  }
}

void ConnPool::put(const std::string& key, Fd fd) {
  base::MutexLock lock(mu_);
  auto& list = idle_[key];
  if (list.size() >= maxPerKey_) return;  // fd closes here
  list.push_back(Idle{std::move(fd), base::Clock::now()});
}

}  // namespace morvane::http
