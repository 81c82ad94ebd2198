#include "relay/stream.h"

#include <openssl/crypto.h>

#include <algorithm>

#include "relay/keyframe.h"
#include "relay/log.h"

namespace morvane::relay {

using base::Clock;

std::string_view stateName(StreamState s) {
  switch (s) {
    case StreamState::Idle:
      return "idle";
    case StreamState::Starting:
      return "starting";
    case StreamState::Running:
      return "running";
    case StreamState::Restarting:
      return "restarting";
  }
  return "";
}

Stream::Stream(std::string name, Source source, StreamLimits limits)
    : name_(std::move(name)), source_(std::move(source)), limits_(limits) {}

// ---- Readers.

bool Stream::addDemand() {
  base::MutexLock lock(mu_);
  demand_++;
  cv_.notify_all();
  if (runnerActive_ || removed_) return false;
  runnerActive_ = true;
  return true;
}

void Stream::dropDemand() {
  base::MutexLock lock(mu_);
  if (--demand_ == 0) lastLeft_ = Clock::now();
  cv_.notify_all();
}

Result<Published> Stream::waitPublished(const base::Context& ctx, Clock::duration limit) {
  auto deadline = Clock::now() + limit;
  base::OnCancel wake(ctx, [this] {
    base::MutexLock lock(mu_);
    cv_.notify_all();
  });
  base::MutexLock lock(mu_);
  for (;;) {
    if (removed_) return fail("stream removed", ErrorKind::NotFound);
    if (publishing_) return Published{description_, generation_};
    if (ctx.done()) return fail(ctx.err().error());
    if (Clock::now() >= deadline) return fail("source did not publish in time", ErrorKind::DeadlineExceeded);
    cv_.wait_until(mu_, deadline);
  }
}

Result<std::shared_ptr<ReaderQueue>> Stream::play(uint64_t generation, uint32_t trackMask) {
  base::MutexLock lock(mu_);
  if (removed_) return fail("stream removed", ErrorKind::NotFound);
  if (!publishing_ || generation != generation_) return fail("source ended", ErrorKind::Closed);
  auto q = std::make_shared<ReaderQueue>(trackMask, limits_.queuePackets, limits_.queueBytes);
  // Taken under the lock that publish() holds, so the reader sees the cache
  // and then every later packet, with no gap and no repeat.
  if (cacheHasKey_) {
    for (const PacketRef& p : cache_) {
      if (q->wants(*p)) q->push(p);
    }
    q->wake();
  }
  readers_.push_back(q);
  return q;
}

void Stream::stopPlaying(const std::shared_ptr<ReaderQueue>& queue) {
  queue->end(ReaderQueue::State::Stopped);
  base::MutexLock lock(mu_);
  std::erase(readers_, queue);
}

// ---- The publisher.

bool Stream::keyMatchesLocked(std::string_view key) const {
  // Compared in constant time: the key is the only thing that tells our own
  // publishers from any other program on the machine.
  return !removed_ && !runKey_.empty() && key.size() == runKey_.size() &&
         CRYPTO_memcmp(key.data(), runKey_.data(), key.size()) == 0;
}

bool Stream::expectsPublisher(std::string_view key) const {
  base::MutexLock lock(mu_);
  return keyMatchesLocked(key);
}

Result<uint64_t> Stream::startPublish(std::string_view key, std::shared_ptr<const Description> d) {
  base::MutexLock lock(mu_);
  if (!keyMatchesLocked(key)) return fail("publisher refused", ErrorKind::Invalid);
  if (publishing_) return fail("stream already has a publisher", ErrorKind::Exists);
  publishing_ = true;
  runPublished_ = true;
  generation_++;
  description_ = std::move(d);
  cacheTrack_ = -1;
  cacheCodec_ = VideoCodec::None;
  for (size_t i = 0; i < description_->tracks.size(); i++) {
    if (description_->tracks[i].video != VideoCodec::None) {
      cacheTrack_ = static_cast<int>(i);
      cacheCodec_ = description_->tracks[i].video;
      break;
    }
  }
  clearCacheLocked();
  auValid_ = false;
  state_ = StreamState::Running;
  cv_.notify_all();
  return generation_;
}

bool Stream::publish(uint64_t generation, std::span<const PacketRef> packets) {
  int dropped = 0;
  {
    base::MutexLock lock(mu_);
    if (!publishing_ || generation != generation_) return false;
    for (const PacketRef& p : packets) {
      if (limits_.keyframeCache && cacheTrack_ >= 0) cacheLocked(p);
      for (size_t i = 0; i < readers_.size();) {
        ReaderQueue& q = *readers_[i];
        if (q.wants(*p) && !q.push(p)) {
          // The queue ended itself; its connection sees that and closes.
          readers_[i] = std::move(readers_.back());
          readers_.pop_back();
          dropped++;
          continue;
        }
        i++;
      }
    }
    for (auto& q : readers_) q->wake();
  }
  if (dropped > 0) logAt(LogLevel::Warn, "stream {}: {} reader(s) fell behind and were dropped", name_, dropped);
  return true;
}

void Stream::endPublish(uint64_t generation) {
  base::MutexLock lock(mu_);
  if (!publishing_ || generation != generation_) return;
  publishing_ = false;
  description_.reset();
  clearCacheLocked();
  endReadersLocked(ReaderQueue::State::SourceEnded);
  if (!runKey_.empty()) runEnded_ = true;
  cv_.notify_all();
}

void Stream::endReadersLocked(ReaderQueue::State why) {
  for (auto& q : readers_) q->end(why);
  readers_.clear();
}

// ---- The keyframe cache.

void Stream::clearCacheLocked() {
  cache_.clear();
  cacheBytes_ = 0;
  cacheHasKey_ = false;
  auStart_ = 0;
}

void Stream::dropCacheFrontLocked(size_t n) {
  for (size_t i = 0; i < n; i++) {
    cacheBytes_ -= cache_.front()->size();
    cache_.pop_front();
  }
  auStart_ -= n;
}

void Stream::cacheLocked(const PacketRef& p) {
  if (p->track() == cacheTrack_ && !p->rtcp()) {
    if (auto rtp = parseRtp(p->bytes())) {
      if (!auValid_ || rtp->timestamp != auTimestamp_) {
        auValid_ = true;
        auTimestamp_ = rtp->timestamp;
        auStart_ = cache_.size();
        // Until the first keyframe only the current access unit is kept: it
        // may turn out to be the keyframe (parameter sets come first).
        if (!cacheHasKey_) dropCacheFrontLocked(auStart_);
      }
      if (payloadHasKeyframe(cacheCodec_, rtp->payload) && !(cacheHasKey_ && keyTimestamp_ == auTimestamp_)) {
        dropCacheFrontLocked(auStart_);
        cacheHasKey_ = true;
        keyTimestamp_ = auTimestamp_;
      }
    }
  }
  cache_.push_back(p);
  cacheBytes_ += p->size();
  if (cache_.size() > limits_.cachePackets || cacheBytes_ > limits_.cacheBytes) {
    // Keyframes too far apart to keep: new readers start with live packets
    // until the next keyframe restarts the cache.
    clearCacheLocked();
  }
}

// ---- The source runner.

bool Stream::idleLocked(Clock::time_point now) const {
  return demand_ == 0 && now - lastLeft_ >= limits_.idleStop;
}

void Stream::beginRun(std::string key) {
  base::MutexLock lock(mu_);
  runKey_ = std::move(key);
  runEnded_ = false;
  runPublished_ = false;
  state_ = StreamState::Starting;
}

void Stream::runExited() {
  base::MutexLock lock(mu_);
  runEnded_ = true;
  cv_.notify_all();
}

Stream::RunEnd Stream::waitRunEnd() {
  base::MutexLock lock(mu_);
  for (;;) {
    if (removed_) return RunEnd::Removed;
    if (runEnded_) return RunEnd::Ended;
    auto now = Clock::now();
    if (idleLocked(now)) return RunEnd::Idle;
    if (demand_ == 0) {
      cv_.wait_until(mu_, lastLeft_ + limits_.idleStop);
    } else {
      cv_.wait(mu_);
    }
  }
}

bool Stream::endRun() {
  base::MutexLock lock(mu_);
  runKey_.clear();
  if (publishing_) {
    publishing_ = false;
    description_.reset();
    clearCacheLocked();
    endReadersLocked(ReaderQueue::State::SourceEnded);
  }
  state_ = StreamState::Restarting;
  cv_.notify_all();
  return runPublished_;
}

bool Stream::waitRestart(Clock::duration delay) {
  auto until = Clock::now() + delay;
  base::MutexLock lock(mu_);
  for (;;) {
    auto now = Clock::now();
    if (removed_ || idleLocked(now)) return false;
    if (now >= until) return true;
    auto wake = until;
    if (demand_ == 0) wake = std::min(wake, lastLeft_ + limits_.idleStop);
    cv_.wait_until(mu_, wake);
  }
}

bool Stream::finishRunner() {
  base::MutexLock lock(mu_);
  if (!removed_ && demand_ > 0) return false;
  runnerActive_ = false;
  state_ = StreamState::Idle;
  return true;
}

void Stream::remove() {
  base::MutexLock lock(mu_);
  removed_ = true;
  runKey_.clear();
  publishing_ = false;
  description_.reset();
  clearCacheLocked();
  endReadersLocked(ReaderQueue::State::SourceEnded);
  cv_.notify_all();
}

StreamInfo Stream::info() const {
  base::MutexLock lock(mu_);
  return StreamInfo{source_.kind, state_, demand_, static_cast<int>(readers_.size())};
}

}  // namespace morvane::relay
