/*
 * Runs one thread blocked in epoll_wait over an eventfd, registered as ticket 0, and over every
 * watched socket. A socket's hang-up event carries its ticket, which run() looks up in watched_ to
 * cancel the matching context. watch and unwatch edit the epoll set and the map under mu_, and the
 * destructor signals the eventfd and joins the thread.
 */
#include "http/peer_watcher.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>

#include <cerrno>

#include "base/log.h"

namespace morvane::http {

PeerWatcher::PeerWatcher()
    : epoll_(::epoll_create1(EPOLL_CLOEXEC)), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (!epoll_.valid() || !wake_.valid()) base::fatal("http: cannot create the peer watcher");
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = 0;  // ticket 0 is the wake-up
  ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, wake_.get(), &ev);
  thread_ = std::thread([this] { run(); });
}

PeerWatcher::~PeerWatcher() {
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wake_.get(), &one, sizeof one);
  thread_.join();
}

uint64_t PeerWatcher::watch(int fd, const base::Context& ctx) {
  base::MutexLock lock(mu_);
  // next_ starts at 1, so ticket 0 only ever means the wake-up or a failed watch.
  uint64_t ticket = next_++;
  epoll_event ev{};
  // One report is enough: the context is ended and stays ended.
  ev.events = EPOLLRDHUP | EPOLLONESHOT;
  ev.data.u64 = ticket;
  // A failed add records nothing and returns 0, which unwatch ignores.
  if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &ev) != 0) return 0;
  watched_.emplace(ticket, ctx);
  return ticket;
}

void PeerWatcher::unwatch(uint64_t ticket, int fd) {
  if (ticket == 0) return;
  base::MutexLock lock(mu_);
  ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr);
  watched_.erase(ticket);
}

void PeerWatcher::run() {
  epoll_event events[64];
  for (;;) {
    int n = ::epoll_wait(epoll_.get(), events, 64, -1);
    if (n < 0 && errno != EINTR) base::fatal("http: peer watcher failed");
    for (int i = 0; i < n; ++i) {
      uint64_t ticket = events[i].data.u64;
      if (ticket == 0) return;
      std::optional<base::Context> ctx;
      {
        base::MutexLock lock(mu_);
        auto it = watched_.find(ticket);
        if (it != watched_.end()) ctx = it->second;
      }
      // Cancel outside mu_: callbacks on the context may take their own locks.
      if (ctx) ctx->cancel();
    }
  }
}

}  // namespace morvane::http
