// Stream: one named relay stream. It owns the state of the stream's source
// run (started on demand, stopped when idle, restarted after a failure), the
// publisher's description, the keyframe cache and the reader queues that
// packets fan out to. The source processes themselves are run by
// SourceRunner; connections of the RTSP server publish and read.
// Safe for concurrent use. Lock order: Stream::mu_ before ReaderQueue::mu_.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/mutex.h"
#include "relay/packet.h"
#include "relay/reader_queue.h"
#include "relay/sdp.h"
#include "relay/source.h"

namespace morvane::relay {

struct StreamLimits {
  // Keyframe cache: the packets since the last video keyframe. A stream whose
  // keyframes are further apart than this keeps none.
  bool keyframeCache = true;
  size_t cachePackets = 8192;
  size_t cacheBytes = 8 << 20;
  // A reader queue must hold the whole cache plus the stream's growth while
  // a reader catches up; past it the reader is dropped.
  size_t queuePackets = 16384;
  size_t queueBytes = 16 << 20;
  // The source stops this long after its last reader left.
  base::Clock::duration idleStop = std::chrono::seconds(10);
};

// What a reader's DESCRIBE gets: the description of the running publisher
// and the publisher generation it belongs to.
struct Published {
  std::shared_ptr<const Description> description;
  uint64_t generation = 0;
};

enum class StreamState { Idle, Starting, Running, Restarting };
std::string_view stateName(StreamState s);

struct StreamInfo {
  SourceKind kind;
  StreamState state;
  int readers;  // connections that asked for the stream
  int playing;  // of those, the ones receiving packets
};

class Stream {
 public:
  Stream(std::string name, Source source, StreamLimits limits);
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  const std::string& name() const { return name_; }
  const Source& source() const { return source_; }

  // ---- Readers.
  // Counts a reader. True when no source runner is active: the caller must
  // start one (the stream already counts it as active).
  bool addDemand() EXCLUDES(mu_);
  void dropDemand() EXCLUDES(mu_);
  // Waits up to `limit` for a publisher. Errors: NotFound when the stream
  // was removed, DeadlineExceeded when no source published in time,
  // Cancelled when ctx ended.
  Result<Published> waitPublished(const base::Context& ctx, base::Clock::duration limit) EXCLUDES(mu_);
  // Starts delivery to a reader: the queue receives the keyframe cache, then
  // every new packet of its tracks. Closed when the publisher of `generation`
  // is gone.
  Result<std::shared_ptr<ReaderQueue>> play(uint64_t generation, uint32_t trackMask) EXCLUDES(mu_);
  void stopPlaying(const std::shared_ptr<ReaderQueue>& queue) EXCLUDES(mu_);

  // ---- The publisher of the current run.
  // True when `key` is the current run's publish key.
  bool expectsPublisher(std::string_view key) const EXCLUDES(mu_);
  // Accepts the run's publisher. Errors: Invalid for a wrong key (or no run),
  // Exists when a publisher is already there.
  Result<uint64_t> startPublish(std::string_view key, std::shared_ptr<const Description> d) EXCLUDES(mu_);
  // Fans the packets out, waking each reader once for the lot. False once
  // `generation` is no longer the stream's publisher: the caller disconnects.
  bool publish(uint64_t generation, std::span<const PacketRef> packets) EXCLUDES(mu_);
  bool publish(uint64_t generation, const PacketRef& p) { return publish(generation, {&p, 1}); }
  // The publisher went away: its readers are disconnected and the run ends.
  void endPublish(uint64_t generation) EXCLUDES(mu_);

  // ---- The source runner.
  enum class RunEnd { Ended, Idle, Removed };
  // A new run whose publisher must present `key`.
  void beginRun(std::string key) EXCLUDES(mu_);
  // The run's processes exited.
  void runExited() EXCLUDES(mu_);
  // Blocks until the processes exited or the publisher left (Ended), no
  // reader came for `idleStop` (Idle), or the stream was removed.
  RunEnd waitRunEnd() EXCLUDES(mu_);
  // Ends the run: no more publishing under its key; the publisher's readers
  // are disconnected. True when the run had published.
  bool endRun() EXCLUDES(mu_);
  // Waits out a restart delay. False when the stream went idle or was
  // removed meanwhile.
  bool waitRestart(base::Clock::duration delay) EXCLUDES(mu_);
  // The runner wants to stop: true when it may (no reader, or removed); false
  // when a reader arrived meanwhile and the runner must carry on.
  bool finishRunner() EXCLUDES(mu_);

  // Removed from the relay: readers and the publisher are disconnected, the
  // runner stops, and no publisher is accepted again.
  void remove() EXCLUDES(mu_);

  StreamInfo info() const EXCLUDES(mu_);

 private:
  bool idleLocked(base::Clock::time_point now) const REQUIRES(mu_);
  bool keyMatchesLocked(std::string_view key) const REQUIRES(mu_);
  void endReadersLocked(ReaderQueue::State why) REQUIRES(mu_);
  void clearCacheLocked() REQUIRES(mu_);
  void cacheLocked(const PacketRef& p) REQUIRES(mu_);
  void dropCacheFrontLocked(size_t n) REQUIRES(mu_);

  const std::string name_;
  const Source source_;
  const StreamLimits limits_;

  mutable base::Mutex mu_;
  std::condition_variable_any cv_;  // publisher arrived, run ended, demand changed

  bool removed_ GUARDED_BY(mu_) = false;
  int demand_ GUARDED_BY(mu_) = 0;
  base::Clock::time_point lastLeft_ GUARDED_BY(mu_);
  bool runnerActive_ GUARDED_BY(mu_) = false;
  StreamState state_ GUARDED_BY(mu_) = StreamState::Idle;
  std::string runKey_ GUARDED_BY(mu_);  // empty: no publisher is expected
  bool runEnded_ GUARDED_BY(mu_) = false;
  bool runPublished_ GUARDED_BY(mu_) = false;

  bool publishing_ GUARDED_BY(mu_) = false;
  uint64_t generation_ GUARDED_BY(mu_) = 0;
  std::shared_ptr<const Description> description_ GUARDED_BY(mu_);
  std::vector<std::shared_ptr<ReaderQueue>> readers_ GUARDED_BY(mu_);

  // Keyframe cache. It follows the first H.264/H.265 track: the current
  // access unit (video packets sharing one RTP timestamp) begins at
  // auStart_; once a keyframe was seen the cache begins at its access unit.
  int cacheTrack_ GUARDED_BY(mu_) = -1;
  VideoCodec cacheCodec_ GUARDED_BY(mu_) = VideoCodec::None;
  std::deque<PacketRef> cache_ GUARDED_BY(mu_);
  size_t cacheBytes_ GUARDED_BY(mu_) = 0;
  bool cacheHasKey_ GUARDED_BY(mu_) = false;
  uint32_t keyTimestamp_ GUARDED_BY(mu_) = 0;
  bool auValid_ GUARDED_BY(mu_) = false;
  uint32_t auTimestamp_ GUARDED_BY(mu_) = 0;
  size_t auStart_ GUARDED_BY(mu_) = 0;
};

}  // namespace morvane::relay
