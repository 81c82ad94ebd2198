/*
 * Implements a blocking RTSP client that plays over TCP with interleaved channels. Received bytes
 * collect in buf_, with begin_ marking the first unread byte; fill() appends whatever recv returns
 * and consume() advances begin_, compacting the buffer now and then. request() sends one request
 * and parses its response, passing any interleaved frames that arrive first to onFrame. play()
 * chains DESCRIBE, a SETUP for each track and PLAY, after which next() returns frames one at a
 * time.
 */
#include "relay/rtsp_client.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <fmt/format.h>

namespace morvane::relay {

Result<RtspClient> RtspClient::connect(const std::string& url, Options options) {
  if (!url.starts_with("rtsp://")) return fail("not an rtsp URL", ErrorKind::Invalid);
  std::string_view rest = std::string_view(url).substr(7);
  std::string hostPort(rest.substr(0, rest.find('/')));
  auto fd = connectTCP(hostPort, options.timeout);
  if (!fd) return fail(fd.error());
  // A small receive buffer lets a test make this client fall behind the server quickly.
  if (options.receiveBuffer > 0) {
    ::setsockopt(fd->get(), SOL_SOCKET, SO_RCVBUF, &options.receiveBuffer, sizeof options.receiveBuffer);
  }
  return RtspClient(std::move(*fd), url, options);
}

Status RtspClient::fill() {
  // waitFd returning 0 means the timeout passed with nothing readable.
  if (waitFd(fd_.get(), POLLIN, options_.timeout) == 0) return fail("read timed out", ErrorKind::DeadlineExceeded);
  // Once everything has been read, the buffer restarts at the front instead of growing.
  if (begin_ > 0 && begin_ == buf_.size()) {
    buf_.clear();
    begin_ = 0;
  }
  size_t old = buf_.size();
  // Grows by 64 KiB for the read, then shrinks back to the bytes actually received.
  buf_.resize(old + 65536);
  ssize_t n;
  do {
    n = ::recv(fd_.get(), buf_.data() + old, 65536, 0);
  } while (n < 0 && errno == EINTR);
  buf_.resize(old + (n > 0 ? static_cast<size_t>(n) : 0));
  // Zero bytes means the peer closed the connection; a negative result is treated the same way.
  if (n <= 0) return fail("connection closed", ErrorKind::Closed);
  return {};
}

void RtspClient::consume(size_t n) {
  begin_ += n;
  // Keep the buffer from growing: move the unread rest to the front now and
  // then.
  if (begin_ > 256 * 1024) {
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<long>(begin_));
    begin_ = 0;
  }
}

Result<RtspMessage> RtspClient::request(const std::string& method, const std::string& uri,
                                        std::vector<std::pair<std::string, std::string>> headers,
                                        std::string_view body,
                                        const std::function<void(std::span<const uint8_t>)>& onFrame) {
  // Once the server has assigned a session, every later request carries it.
  if (!session_.empty()) headers.emplace_back("Session", session_);
  std::string out = formatRequest(method, uri, ++cseq_, headers, body);
  if (::send(fd_.get(), out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size())) {
    return fail("send failed", ErrorKind::Closed);
  }
  for (;;) {
    std::string_view data(reinterpret_cast<const char*>(buf_.data()) + begin_, buf_.size() - begin_);
    if (isFrameStart(data)) {
      if (data.size() >= kFrameHeader) {
        // The payload length is big-endian in header bytes 2 and 3: bytes 0x01 0x2C give 300.
        size_t len = (size_t{buf_[begin_ + 2]} << 8) | buf_[begin_ + 3];
        if (data.size() >= kFrameHeader + len) {
          if (onFrame) onFrame(std::span<const uint8_t>(buf_.data() + begin_ + kFrameHeader, len));
          consume(kFrameHeader + len);
          continue;
        }
      }
    } else if (!data.empty()) {
      RtspMessage m;
      size_t used = 0;
      auto r = parseResponse(data, m, used);
      if (r == ParseResult::Bad) return fail("malformed response", ErrorKind::Invalid);
      if (r == ParseResult::Done) {
        consume(used);
        // Keeps only the session id: "abc;timeout=60" is stored as "abc".
        if (auto s = m.header("Session")) session_ = std::string(s->substr(0, s->find(';')));
        return m;
      }
    }
    // An incomplete frame or response leads here to read more data and parse again.
    if (auto st = fill(); !st) return fail(st.error());
  }
}

Status RtspClient::play() {
  auto d = request("DESCRIBE", url_, {{"Accept", "application/sdp"}});
  if (!d) return fail(d.error());
  if (d->status != 200) return fail(fmt::format("DESCRIBE: {}", d->status));
  auto desc = parseDescription(d->body);
  if (!desc) return fail(desc.error());
  description_ = std::move(*desc);
  // Without Content-Base, track URIs become url + "/trackID=N".
  std::string base(d->header("Content-Base").value_or(url_ + "/"));
  for (size_t i = 0; i < description_.tracks.size(); i++) {
    auto s = request("SETUP", fmt::format("{}trackID={}", base, i),
                     {{"Transport", fmt::format("RTP/AVP/TCP;unicast;interleaved={}-{}", 2 * i, 2 * i + 1)}});
    if (!s) return fail(s.error());
    if (s->status != 200) return fail(fmt::format("SETUP: {}", s->status));
  }
  auto p = request("PLAY", url_, {{"Range", "npt=0.000-"}});
  if (!p) return fail(p.error());
  if (p->status != 200) return fail(fmt::format("PLAY: {}", p->status));
  return {};
}

Result<RtspClient::Frame> RtspClient::next() {
  for (;;) {
    size_t have = buf_.size() - begin_;
    // A complete frame is returned as its channel byte and a span over its payload inside buf_.
    if (have >= kFrameHeader && buf_[begin_] == '$') {
      size_t len = (size_t{buf_[begin_ + 2]} << 8) | buf_[begin_ + 3];
      if (have >= kFrameHeader + len) {
        // The span stays valid until the next call to next(), which may compact or refill buf_.
        Frame f{buf_[begin_ + 1], std::span<const uint8_t>(buf_.data() + begin_ + kFrameHeader, len)};
        // The span stays valid: consume() only moves data on a later call.
        begin_ += kFrameHeader + len;
        return f;
      }
    } else if (have > 0 && buf_[begin_] != '$') {
      // A response between frames (to a keep-alive): skip it whole.
      RtspMessage m;
      size_t used = 0;
      std::string_view data(reinterpret_cast<const char*>(buf_.data()) + begin_, have);
      auto r = parseResponse(data, m, used);
      if (r == ParseResult::Bad) return fail("malformed data from server", ErrorKind::Invalid);
      if (r == ParseResult::Done) {
        consume(used);
        continue;
      }
    }
    // consume(0) compacts the buffer without skipping anything.
    if (begin_ > 256 * 1024) consume(0);
    if (auto st = fill(); !st) return fail(st.error());
  }
}

}  // namespace morvane::relay
