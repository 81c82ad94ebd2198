// RtspServer: accepts RTSP connections on the relay's listener and serves each
// on its own thread (RtspConnection): readers with OPTIONS, DESCRIBE, SETUP,
// PLAY, TEARDOWN and GET_PARAMETER, and the relay's own publishers with
// ANNOUNCE, SETUP and RECORD. TCP interleaved transport only.
// Safe for concurrent use; run() blocks until stop() or the context ends.
#pragma once

#include <atomic>
#include <chrono>

#include "base/context.h"
#include "base/task_group.h"
#include "relay/net.h"
#include "relay/relay.h"

namespace morvane::relay {

struct RtspLimits {
  int maxConnections = 512;
  // A request must arrive whole within this time of its first byte.
  std::chrono::milliseconds requestTimeout{10000};
  // A connection that neither plays nor publishes may stay silent this long.
  std::chrono::milliseconds idleTimeout{60000};
  // A publisher that sends nothing for this long is cut off.
  std::chrono::milliseconds publisherSilence{15000};
  // A reader whose socket accepts nothing for this long is cut off.
  std::chrono::milliseconds writeStall{10000};
};

class RtspServer {
 public:
  RtspServer(Relay& relay, Fd listener, RtspLimits limits = {});
  ~RtspServer();
  RtspServer(const RtspServer&) = delete;
  RtspServer& operator=(const RtspServer&) = delete;

  // Accepts until stop(); then ends every connection and waits for them.
  void run();
  // Callable from any thread, also before run().
  void stop();

 private:
  Relay& relay_;
  Fd listener_;
  const RtspLimits limits_;
  Fd stop_;  // an eventfd, readable once stop() was called; every poll watches it
  base::Context ctx_;  // cancelled by stop(): ends waits for a source
  std::atomic<int> active_{0};
  base::TaskGroup connections_;
};

}  // namespace morvane::relay
