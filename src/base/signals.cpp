#include "base/signals.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace morvane::base {

namespace {
std::atomic<int> signalWriteFd{-1};

void onSignal(int) {
  int saved = errno;
  int fd = signalWriteFd.load();
  if (fd >= 0) {
    char c = 1;
    [[maybe_unused]] ssize_t n = ::write(fd, &c, 1);
  }
  errno = saved;
}
}  // namespace

SignalContext::SignalContext(const Context& parent) : ctx_(parent.withCancel()) {
  if (::pipe2(pipe_, O_CLOEXEC | O_NONBLOCK) != 0) return;
  signalWriteFd.store(pipe_[1]);
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  watcher_ = std::thread([this] {
    OnCancel wake(ctx_, [this] { onSignal(0); });
    struct pollfd p {pipe_[0], POLLIN, 0};
    while (!ctx_.done()) {
      if (::poll(&p, 1, -1) > 0) break;
    }
    ctx_.cancel();
  });
}

void SignalContext::stop() {
  if (!watcher_.joinable()) return;
  struct sigaction sa {};
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  ctx_.cancel();
  watcher_.join();
  signalWriteFd.store(-1);
  ::close(pipe_[0]);
  ::close(pipe_[1]);
}

}  // namespace morvane::base
