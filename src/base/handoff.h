// Handoff<T>: an unbuffered hand-over of one value from a sender to a receiver.
// send() returns once a receiver has taken the value or the sender's context
// ends; receive() waits for a value or for its own context to end. Safe for
// concurrent use by any number of senders and receivers.
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>

#include "base/context.h"

namespace morvane::base {

template <class T>
class Handoff {
 public:
  Handoff() = default;
  Handoff(const Handoff&) = delete;
  Handoff& operator=(const Handoff&) = delete;

  // True when a receiver took the value; false when ctx ended first (the value
  // was then not delivered).
  bool send(const Context& ctx, T value) {
    std::unique_lock lock(mu_);
    // One offer at a time: wait until the slot is free.
    if (!cv_.wait(lock, ctx.token(), [this] { return !slot_.has_value(); })) return false;
    slot_.emplace(std::move(value));
    uint64_t mine = ++offered_;
    slotId_ = mine;
    cv_.notify_all();
    // Only this sender withdraws its own offer, so once the slot no longer
    // holds it, a receiver took it.
    auto gone = [this, mine] { return !slot_.has_value() || slotId_ != mine; };
    if (cv_.wait(lock, ctx.token(), gone)) return true;
    slot_.reset();  // ctx ended with the offer untaken: withdraw it
    cv_.notify_all();
    return false;
  }

  // The next value, or nothing when ctx ended first.
  std::optional<T> receive(const Context& ctx) {
    std::unique_lock lock(mu_);
    if (!cv_.wait(lock, ctx.token(), [this] { return slot_.has_value(); })) return std::nullopt;
    std::optional<T> out = std::move(slot_);
    slot_.reset();
    cv_.notify_all();
    return out;
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::optional<T> slot_;
  uint64_t offered_ = 0;
  uint64_t slotId_ = 0;
};

}  // namespace morvane::base
