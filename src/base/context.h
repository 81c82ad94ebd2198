// Context: a tree of cancellation scopes with optional deadlines. Cancelling a
// context cancels every context derived from it; a deadline cancels it when
// the time comes. Every blocking loop, sleep and child process of the system
// takes one. A Context is a cheap shared handle; safe for concurrent use.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>

#include "base/error.h"

namespace morvane::base {

using Clock = std::chrono::steady_clock;

class Context;

// Runs a function once when its context ends (at once if it already has).
// Destroying it unregisters the function, waiting for it to finish if it is
// running on another thread at that moment.
class OnCancel {
 public:
  OnCancel(const Context& ctx, std::function<void()> fn);
  OnCancel(const OnCancel&) = delete;
  OnCancel& operator=(const OnCancel&) = delete;

 private:
  std::stop_callback<std::function<void()>> cb_;
};

class Context {
 public:
  // A context that is never cancelled.
  static Context background();

  // Derived contexts. Each ends when this one ends, when cancel() is called
  // on it, or at its deadline (never later than this context's deadline).
  Context withCancel() const;
  Context withDeadline(Clock::time_point deadline) const;
  Context withTimeout(Clock::duration timeout) const;

  void cancel() const;
  bool done() const;
  // OK while running; Cancelled ("context canceled") or DeadlineExceeded
  // ("context deadline exceeded") once done.
  Status err() const;
  std::optional<Clock::time_point> deadline() const;

  // Sleeps for d. True when the whole duration elapsed, false as soon as the
  // context ends.
  bool wait(Clock::duration d) const;
  // Blocks until the context ends.
  void waitDone() const;

  std::stop_token token() const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  Context derive(std::optional<Clock::time_point> deadline) const;

  std::shared_ptr<State> state_;
};

}  // namespace morvane::base
