// RtspClient: a minimal RTSP client over TCP interleaved transport: as a
// reader DESCRIBE, SETUP of every track, PLAY, then the interleaved frames
// one by one; any other request (a publisher's ANNOUNCE) by hand. Used by the
// relay's tests and benchmark to see every packet. Not thread-safe; one
// thread uses a client.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "relay/net.h"
#include "relay/rtsp_message.h"
#include "relay/sdp.h"

namespace morvane::relay {

class RtspClient {
 public:
  struct Options {
    std::chrono::milliseconds timeout{15000};  // per request and per read
    int receiveBuffer = 0;                     // SO_RCVBUF when not 0
  };

  // Connects to the host and port of an rtsp:// URL.
  static Result<RtspClient> connect(const std::string& url, Options options);
  static Result<RtspClient> connect(const std::string& url) { return connect(url, Options{}); }
  RtspClient(RtspClient&&) = default;
  RtspClient& operator=(RtspClient&&) = default;

  // One request and its response. Frames arriving before the response go
  // to onFrame when given, else they are dropped.
  Result<RtspMessage> request(const std::string& method, const std::string& uri,
                              std::vector<std::pair<std::string, std::string>> headers = {},
                              std::string_view body = {},
                              const std::function<void(std::span<const uint8_t>)>& onFrame = {});
  // DESCRIBE, SETUP every track (channels 2i, 2i+1), PLAY. An RTSP error
  // status is an error whose text holds the status.
  Status play();
  const Description& description() const { return description_; }

  struct Frame {
    uint8_t channel;
    std::span<const uint8_t> data;  // valid until the next call
  };
  // The next interleaved frame. Closed at the end of the connection,
  // DeadlineExceeded after the timeout.
  Result<Frame> next();

  int fd() const { return fd_.get(); }

 private:
  RtspClient(Fd fd, std::string url, Options options) : fd_(std::move(fd)), url_(std::move(url)), options_(options) {}
  // Reads more into the buffer; an error at the end of input or time-out.
  Status fill();
  void consume(size_t n);

  Fd fd_;
  std::string url_;
  Options options_;
  uint32_t cseq_ = 0;
  std::string session_;
  Description description_;
  std::vector<uint8_t> buf_;
  size_t begin_ = 0;
};

}  // namespace morvane::relay
