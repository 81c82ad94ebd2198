/*
 * Implements ReaderQueue as a fixed ring of PacketRef under one mutex. head_ and count_ locate the
 * live entries, and bytes_ sums their sizes against maxBytes_. Overflow and end both empty the
 * ring and write the eventfd at once. An ordinary push only marks a wake as owed, which wake()
 * turns into one eventfd write per batch.
 */
#include "relay/reader_queue.h"

#include <sys/eventfd.h>
#include <unistd.h>

namespace morvane::relay {

ReaderQueue::ReaderQueue(uint32_t trackMask, size_t maxPackets, size_t maxBytes)
    : trackMask_(trackMask), maxBytes_(maxBytes), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  base::MutexLock lock(mu_);
  // Ring indices are taken modulo this size, so maxPackets must be at least 1.
  ring_.resize(maxPackets);
}

void ReaderQueue::wakeLocked() {
  uint64_t one = 1;
  // Each write adds 1 to the eventfd counter; the result is ignored.
  [[maybe_unused]] ssize_t n = ::write(wake_.get(), &one, sizeof one);
}

void ReaderQueue::clearWake() {
  uint64_t value;
  // The read resets the counter to zero; on a counter already at zero it fails with EAGAIN, which
  // is ignored.
  [[maybe_unused]] ssize_t n = ::read(wake_.get(), &value, sizeof value);
}

bool ReaderQueue::push(const PacketRef& p) {
  base::MutexLock lock(mu_);
  if (state_ != State::Open) return false;
  // Either bound overflows: with maxBytes 1000 and 900 held, a 200-byte packet ends the queue even
  // with free slots.
  if (count_ == ring_.size() || bytes_ + p->size() > maxBytes_) {
    state_ = State::Overflowed;
    // Resetting the slots releases the packets now, not when the queue is destroyed.
    for (size_t i = 0; i < count_; i++) ring_[(head_ + i) % ring_.size()] = PacketRef();
    count_ = 0;
    bytes_ = 0;
    wakeLocked();
    return false;
  }
  ring_[(head_ + count_) % ring_.size()] = p;
  bytes_ += p->size();
  // A reader that still has packets to pop needs no new wake-up: only an
  // empty-to-ready transition owes one.
  if (count_++ == 0) wakeOwed_ = true;
  return true;
}

void ReaderQueue::wake() {
  base::MutexLock lock(mu_);
  if (!wakeOwed_) return;
  wakeOwed_ = false;
  wakeLocked();
}

void ReaderQueue::end(State why) {
  base::MutexLock lock(mu_);
  if (state_ != State::Open) return;
  state_ = why;
  for (size_t i = 0; i < count_; i++) ring_[(head_ + i) % ring_.size()] = PacketRef();
  count_ = 0;
  bytes_ = 0;
  wakeLocked();
}

size_t ReaderQueue::pop(std::span<PacketRef> out) {
  base::MutexLock lock(mu_);
  size_t n = std::min(out.size(), count_);
  for (size_t i = 0; i < n; i++) {
    // Moving empties the slot, so the ring keeps no reference to a popped packet.
    out[i] = std::move(ring_[head_]);
    bytes_ -= out[i]->size();
    head_ = (head_ + 1) % ring_.size();
  }
  count_ -= n;
  return n;
}

ReaderQueue::State ReaderQueue::state() const {
  base::MutexLock lock(mu_);
  return state_;
}

}  // namespace morvane::relay
