/*
 * Builds contexts from shared State nodes. Each node holds a stop_source, the reason it ended, its
 * effective deadline and its parent. A child registers a stop_callback on its parent's token that
 * ends the child with the parent's reason, so an end flows down the tree and never up. Only a
 * child with its own earlier deadline is handed to the single timer thread.
 */
#include "base/context.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace morvane::base {

namespace {
// The values stored in State::reason; kRunning means the context has not ended.
enum Reason : int { kRunning = 0, kCancelled = 1, kDeadline = 2 };
}

struct Context::State {
  std::stop_source source;
  std::atomic<int> reason{kRunning};
  std::optional<Clock::time_point> deadline;
  std::shared_ptr<State> parent;  // keeps the chain alive for err()
  // Forwards the parent's end to this context; unregistered when this state dies.
  std::optional<std::stop_callback<std::function<void()>>> link;

  // The exchange only succeeds from kRunning, so the first cause wins: a deadline after a cancel
  // still reports Cancelled. The reason is set before request_stop, so err() sees it once done()
  // is true.
  void end(int why) {
    int expected = kRunning;
    reason.compare_exchange_strong(expected, why);
    source.request_stop();
  }
};

namespace {

// One thread serves every deadline of the process. It holds weak references,
// so a context that is dropped before its deadline costs nothing more.
class DeadlineTimer {
 public:
  static DeadlineTimer& instance() {
    static DeadlineTimer* timer = new DeadlineTimer();  // lives until exit
    return *timer;
  }

  void add(Clock::time_point when, std::weak_ptr<Context::State> state) {
    std::lock_guard lock(mu_);
    // The waiting loop sleeps only until the front entry, so it needs waking only when the new
    // entry becomes the front.
    bool earliest = due_.empty() || when < due_.begin()->first;
    due_.emplace(when, std::move(state));
    if (earliest) cv_.notify_one();
  }

 private:
  DeadlineTimer() {
    std::thread([this] { run(); }).detach();
  }

  // Sleeps until the earliest due time, then rechecks after each wakeup. Entries are ended outside
  // the lock because end runs stop callbacks, and any of them may derive a context and call add,
  // which takes mu_.
  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (due_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto when = due_.begin()->first;
      if (Clock::now() < when) {
        cv_.wait_until(lock, when);
        continue;
      }
      auto weak = std::move(due_.begin()->second);
      due_.erase(due_.begin());
      lock.unlock();
      // A failed lock means the context was already dropped, so there is nothing to end.
      if (auto s = weak.lock()) s->end(kDeadline);
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<Clock::time_point, std::weak_ptr<Context::State>> due_;
};

}  // namespace

OnCancel::OnCancel(const Context& ctx, std::function<void()> fn) : cb_(ctx.token(), std::move(fn)) {}

Context Context::background() {
  static const std::shared_ptr<State> root = std::make_shared<State>();
  return Context(root);
}

Context Context::derive(std::optional<Clock::time_point> deadline) const {
  auto child = std::make_shared<State>();
  child->parent = state_;
  // The child keeps the earlier of the two deadlines: a parent at 1h with a request for 2h yields
  // 1h.
  child->deadline = state_->deadline;
  if (deadline && (!child->deadline || *deadline < *child->deadline)) child->deadline = deadline;
  State* raw = child.get();
  State* parent = state_.get();
  // The callback holds raw pointers. raw dies together with link, and child->parent keeps parent
  // alive. If the parent has already ended, the stop_callback runs at construction, so the child
  // starts out done.
  child->link.emplace(state_->source.get_token(),
                      [raw, parent] { raw->end(parent->reason.load()); });
  // An inherited deadline reaches the child through the parent link, so only a strictly earlier
  // one of the child's own needs the timer. A deadline already past ends the child at once.
  if (child->deadline && child->deadline != state_->deadline) {
    if (Clock::now() >= *child->deadline) {
      child->end(kDeadline);
    } else {
      DeadlineTimer::instance().add(*child->deadline, child);
    }
  }
  return Context(std::move(child));
}

Context Context::withCancel() const { return derive(std::nullopt); }
Context Context::withDeadline(Clock::time_point deadline) const { return derive(deadline); }
Context Context::withTimeout(Clock::duration timeout) const { return derive(Clock::now() + timeout); }

void Context::cancel() const { state_->end(kCancelled); }
bool Context::done() const { return state_->source.stop_requested(); }
std::optional<Clock::time_point> Context::deadline() const { return state_->deadline; }
std::stop_token Context::token() const { return state_->source.get_token(); }

Status Context::err() const {
  if (!done()) return {};
  if (state_->reason.load() == kDeadline) {
    return fail("context deadline exceeded", ErrorKind::DeadlineExceeded);
  }
  return fail("context canceled", ErrorKind::Cancelled);
}

bool Context::wait(Clock::duration d) const {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  // The predicate never becomes true, so the wait returns only on stop or on timeout. The result
  // comes from done(), which is false if the stop landed at the timeout.
  cv.wait_for(lock, token(), d, [] { return false; });
  return !done();
}

void Context::waitDone() const {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  // No timeout is given, so only a stop request wakes the wait; the local mutex exists only to
  // satisfy the wait call.
  cv.wait(lock, token(), [] { return false; });
}

}  // namespace morvane::base
