// RtspConnection: one RTSP client of the relay, served on its own thread. It
// answers requests until the client either plays a stream (it then writes the
// stream's packets from its reader queue) or publishes one (it then reads
// packets and fans them out through the stream). Not thread-safe: only the
// connection's thread uses it. Created by RtspServer.
#pragma once

#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "relay/net.h"
#include "relay/relay.h"
#include "relay/rtsp_message.h"
#include "relay/rtsp_server.h"

namespace morvane::relay {

class RtspConnection {
 public:
  RtspConnection(Relay& relay, Fd socket, int stopFd, base::Context ctx, const RtspLimits& limits);
  RtspConnection(const RtspConnection&) = delete;
  RtspConnection& operator=(const RtspConnection&) = delete;
  ~RtspConnection();

  // Serves the client until it leaves, misbehaves or the server stops.
  void serve();

 private:
  enum class Next { Control, Play, Record, Close };
  struct Frame {
    uint8_t channel;
    std::span<const uint8_t> data;
  };
  enum class Parsed { None, Request, Frame, Bad };

  // Input: a fixed buffer holding at most one message beyond what is parsed.
  Parsed parseOne();
  // Reads what the socket has. False at the end of input or on an error.
  bool readSome();
  // Waits for input or stop, with a time limit. False on time-out or stop.
  bool waitReadable(std::chrono::milliseconds limit);
  // Writes all of data, waiting for the socket with the stall limit.
  bool sendAll(std::string_view data);

  // Answers with an error status and ends the connection.
  Next refuse(std::optional<uint32_t> cseq, int status);
  void closeGently();
  // Makes the coming close reset the connection.
  void abort();

  Next controlLoop();
  Next handle(const RtspMessage& req);
  Next reply(const RtspMessage& req, int status,
             std::vector<std::pair<std::string, std::string>> headers = {}, std::string_view body = {});

  Next describe(const RtspMessage& req);
  Next setup(const RtspMessage& req);
  Next play(const RtspMessage& req);
  Next announce(const RtspMessage& req);
  Next setupPublisher(const RtspMessage& req);
  Next record(const RtspMessage& req);
  // Makes this connection a reader of `name`, waiting for its source. An
  // RTSP status on failure, 0 on success.
  int attach(const std::string& name);
  bool sessionMatches(const RtspMessage& req) const;

  void playLoop();
  // Writes pending responses, then packets, until the socket is full.
  // Bytes written; nothing when the connection failed.
  std::optional<size_t> writeQueued();
  void recordLoop();

  Relay& relay_;
  Fd sock_;
  const int stopFd_;
  base::Context ctx_;
  const RtspLimits& limits_;

  std::unique_ptr<uint8_t[]> in_;
  size_t inBegin_ = 0, inEnd_ = 0;
  RtspMessage request_;
  Frame frame_{};
  std::optional<std::chrono::steady_clock::time_point> partialSince_;

  std::string session_;
  bool refused_ = false;

  // Reader state.
  std::string streamName_;
  Demand demand_;
  Published published_;
  std::array<int, kMaxTracks> rtpChannel_;
  std::array<int, kMaxTracks> rtcpChannel_;
  std::shared_ptr<ReaderQueue> queue_;

  // Publisher state.
  std::shared_ptr<Stream> pubStream_;
  std::string pubKey_;
  std::shared_ptr<const Description> pubDescription_;
  std::array<int, 256> channelTrack_;  // channel → track*2 (+1 for RTCP), or -1
  uint64_t generation_ = 0;
  bool publishing_ = false;

  // Play mode output: pending responses first, then a batch of packets.
  static constexpr size_t kBatch = 64;
  std::string control_;
  std::array<PacketRef, kBatch> batch_;
  std::array<std::array<uint8_t, 4>, kBatch> headers_{};
  size_t batchAt_ = 0, batchLen_ = 0, offset_ = 0;
};

}  // namespace morvane::relay
