// Slots: a counting semaphore that bounds how many of one kind of job run at
// once (thumbnails, conversions, probes, live reads). A Slot is the RAII proof
// of having taken one. Safe for concurrent use.
#pragma once

#include <optional>
#include <semaphore>

#include "base/context.h"

namespace morvane::base {

class Slots;

class Slot {
 public:
  Slot(Slot&& other) noexcept : owner_(other.owner_) { other.owner_ = nullptr; }
  Slot& operator=(Slot&&) = delete;
  Slot(const Slot&) = delete;
  ~Slot();

 private:
  friend class Slots;
  explicit Slot(Slots* owner) : owner_(owner) {}
  Slots* owner_;
};

class Slots {
 public:
  explicit Slots(int capacity) : sem_(capacity), capacity_(capacity) {}
  Slots(const Slots&) = delete;
  Slots& operator=(const Slots&) = delete;

  int capacity() const { return capacity_; }

  // Without waiting: a slot, or nothing when all are taken.
  std::optional<Slot> tryTake() {
    if (!sem_.try_acquire()) return std::nullopt;
    return Slot(this);
  }

  // Waits for a slot until ctx ends.
  std::optional<Slot> take(const Context& ctx) {
    while (!ctx.done()) {
      if (sem_.try_acquire_for(std::chrono::milliseconds(50))) return Slot(this);
    }
    return std::nullopt;
  }

 private:
  friend class Slot;
  std::counting_semaphore<1024> sem_;
  int capacity_;
};

inline Slot::~Slot() {
  if (owner_ != nullptr) owner_->sem_.release();
}

}  // namespace morvane::base
