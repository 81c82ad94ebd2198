// Relay: the set of named streams and the source runners behind them. The
// RTSP server asks it for streams (a reader's Demand starts the source), the
// HTTP API adds, replaces, removes and lists streams, and close() ends every
// stream and waits for the runners. Safe for concurrent use; Relay::mu_ is
// taken before any Stream's lock and never held across a wait.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/mutex.h"
#include "base/task_group.h"
#include "relay/source.h"
#include "relay/stream.h"

namespace morvane::relay {

struct RelayOptions {
  // The RTSP address our own publishers connect to (a loopback address).
  std::string publishAddress;
  // Transcoder presets of "ffmpeg:" sources, as ffmpeg arguments.
  std::vector<std::string> h264;
  std::vector<std::string> aac;
  StreamLimits limits;
  // How long a reader's DESCRIBE waits for a starting source to publish.
  base::Clock::duration publishWait = std::chrono::seconds(10);
  std::string ffmpeg = "ffmpeg";
};

// A reader's claim on a stream: while it lives the stream's source runs.
class Demand {
 public:
  Demand() = default;
  explicit Demand(std::shared_ptr<Stream> s) : stream_(std::move(s)) {}
  ~Demand() { reset(); }
  Demand(Demand&& o) noexcept : stream_(std::move(o.stream_)) {}
  Demand& operator=(Demand&& o) noexcept {
    if (this != &o) {
      reset();
      stream_ = std::move(o.stream_);
    }
    return *this;
  }
  Demand(const Demand&) = delete;
  Demand& operator=(const Demand&) = delete;

  Stream* stream() const { return stream_.get(); }
  explicit operator bool() const { return stream_ != nullptr; }
  void reset() {
    if (stream_) stream_->dropDemand();
    stream_.reset();
  }

 private:
  std::shared_ptr<Stream> stream_;
};

class Relay {
 public:
  Relay(base::Context ctx, RelayOptions options);
  ~Relay() { close(); }
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  const RelayOptions& options() const { return options_; }
  // The secret that our publishers present, part of every publish key.
  const std::string& secret() const { return secret_; }

  // Adds the stream or replaces it. A replacement with the same source text
  // changes nothing; another source ends the old stream's readers.
  void setStream(const std::string& name, Source source) EXCLUDES(mu_);
  // False when no such stream exists.
  bool removeStream(const std::string& name) EXCLUDES(mu_);
  std::shared_ptr<Stream> find(const std::string& name) const EXCLUDES(mu_);
  std::map<std::string, StreamInfo> list() const EXCLUDES(mu_);

  // Counts a reader of the stream, starting its source when none runs.
  // NotFound when the stream does not exist.
  Result<Demand> demand(const std::string& name) EXCLUDES(mu_);

  // Ends every stream and waits for the runners. Idempotent.
  void close() EXCLUDES(mu_);

 private:
  base::Context ctx_;
  const RelayOptions options_;
  const std::string secret_;
  mutable base::Mutex mu_;
  std::map<std::string, std::shared_ptr<Stream>> streams_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
  base::TaskGroup runners_;
};

}  // namespace morvane::relay
