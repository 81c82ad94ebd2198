// ReaderQueue: the bounded queue between a stream's publisher and one
// reader's connection thread. A push that would pass the bound ends the queue
// instead of waiting, so a reader that falls behind is dropped and never slows
// the stream or the other readers. An eventfd wakes the reader when packets
// arrive or the queue ends. Safe for concurrent use; the stream pushes, the
// reader's connection thread pops.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/mutex.h"
#include "relay/net.h"
#include "relay/packet.h"

namespace morvane::relay {

class ReaderQueue {
 public:
  enum class State { Open, Overflowed, SourceEnded, Stopped };

  // trackMask: bit i set when the reader set up track i.
  ReaderQueue(uint32_t trackMask, size_t maxPackets, size_t maxBytes);
  ReaderQueue(const ReaderQueue&) = delete;
  ReaderQueue& operator=(const ReaderQueue&) = delete;

  bool wants(const Packet& p) const { return (trackMask_ >> p.track()) & 1; }

  // Appends the packet without waking the reader (wake() does, once for a
  // batch). False when the queue is not open, or when the packet would pass
  // a bound: the queue is then Overflowed and its reader already woken.
  bool push(const PacketRef& p) EXCLUDES(mu_);
  // Wakes the reader if a push since the last wake found the queue empty.
  void wake() EXCLUDES(mu_);
  // Ends the queue (state other than Open), drops what it holds and wakes the
  // reader. The first end wins.
  void end(State why) EXCLUDES(mu_);

  // Moves up to out.size() packets into out, oldest first; returns how many.
  size_t pop(std::span<PacketRef> out) EXCLUDES(mu_);
  State state() const EXCLUDES(mu_);

  // Readable while packets wait or the queue has ended; clearWake() resets it
  // before the reader pops.
  int wakeFd() const { return wake_.get(); }
  void clearWake();

 private:
  void wakeLocked() REQUIRES(mu_);

  const uint32_t trackMask_;
  const size_t maxBytes_;
  Fd wake_;
  mutable base::Mutex mu_;
  std::vector<PacketRef> ring_ GUARDED_BY(mu_);  // capacity = the packet bound
  size_t head_ GUARDED_BY(mu_) = 0;
  size_t count_ GUARDED_BY(mu_) = 0;
  size_t bytes_ GUARDED_BY(mu_) = 0;
  State state_ GUARDED_BY(mu_) = State::Open;
  bool wakeOwed_ GUARDED_BY(mu_) = false;
};

}  // namespace morvane::relay
