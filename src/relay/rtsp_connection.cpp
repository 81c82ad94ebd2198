/*
 * Serves one RTSP client over a single TCP socket in phases chosen by serve(). First a control
 * loop parses requests from a fixed input buffer and answers them. It then hands over to either a
 * play loop, which drains the connection's reader queue into interleaved frames, or a record loop,
 * which turns the publisher's interleaved frames into packets for its stream. Each handler returns
 * a Next value that tells serve() which phase follows. All phases share the input buffer through
 * in_, inBegin_ and inEnd_, so bytes sent right after PLAY or RECORD are parsed by the next loop.
 * Refusals end through closeGently so the error response can reach the client.
 */
#include "relay/rtsp_connection.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "base/ids.h"
#include "relay/log.h"

namespace morvane::relay {

using std::chrono::milliseconds;
using SteadyClock = std::chrono::steady_clock;

namespace {

// Large enough for the biggest message the parser accepts (headers and a
// body) or the biggest interleaved frame, with a whole read chunk behind it.
constexpr size_t kInputCapacity = 160 * 1024;
// readSome slides unparsed bytes to the front once the free tail of the buffer drops below this
// size.
constexpr size_t kReadChunk = 64 * 1024;
constexpr int kReaderSendBuffer = 512 * 1024;
// Responses waiting behind media for a client that does not read.
constexpr size_t kMaxPendingControl = 64 * 1024;

// Sent as the Public header for OPTIONS, both in the control loop and while playing.
constexpr const char* kPublic = "OPTIONS, DESCRIBE, SETUP, PLAY, TEARDOWN, GET_PARAMETER, ANNOUNCE, RECORD";

// The path of a request URI: "rtsp://host:port/a/b?q" → "/a/b". Empty when
// the URI is neither an rtsp URL nor an absolute path.
std::string_view uriPath(std::string_view uri) {
  if (uri.starts_with("rtsp://") || uri.starts_with("rtsps://")) {
    size_t slash = uri.find('/', uri.find("://") + 3);
    uri = slash == std::string_view::npos ? std::string_view("/") : uri.substr(slash);
  }
  // Anything else, such as "*" or a bare name, yields an empty path, which produces no segments
  // and is rejected by every caller's segment count.
  if (!uri.starts_with('/')) return {};
  return uri.substr(0, uri.find('?'));
}

// Path segments without empty ones: "/a//b/" → {"a", "b"}.
std::vector<std::string_view> segments(std::string_view path) {
  std::vector<std::string_view> out;
  while (!path.empty()) {
    size_t slash = path.find('/');
    std::string_view s = path.substr(0, slash);
    if (!s.empty()) out.push_back(s);
    if (slash == std::string_view::npos) break;
    // Stepping one past each slash makes doubled and trailing slashes produce empty pieces, which
    // the check above drops.
    path.remove_prefix(slash + 1);
  }
  return out;
}

// Folds case with std::tolower, so the comparison follows the current C locale; used for transport
// specs and mode values.
bool equalNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return std::tolower(x) == std::tolower(y); });
}

// What one Transport alternative asked for: interleaved channels, -1 when not given or malformed,
// and whether mode was record.
struct TransportChoice {
  int rtp = -1;
  int rtcp = -1;
  bool record = false;
};

// The first TCP alternative of a Transport header; nothing when the client
// offers only UDP. A malformed interleaved range leaves the channels unset.
std::optional<TransportChoice> chooseTransport(std::string_view header) {
  // Alternatives are separated by commas and tried in order. The first whose spec is RTP/AVP/TCP
  // wins even if its range is bad: "RTP/AVP;client_port=5000-5001,RTP/AVP/TCP;interleaved=4-5"
  // gives rtp 4, rtcp 5.
  while (!header.empty()) {
    size_t comma = header.find(',');
    std::string_view alt = header.substr(0, comma);
    header.remove_prefix(comma == std::string_view::npos ? header.size() : comma + 1);
    while (!alt.empty() && alt.front() == ' ') alt.remove_prefix(1);
    std::string_view spec = alt.substr(0, alt.find(';'));
    // The spec is the text before the first semicolon and must equal RTP/AVP/TCP apart from case.
    if (!equalNoCase(spec, "RTP/AVP/TCP")) continue;
    TransportChoice t;
    if (auto mode = headerParam(alt, "mode")) {
      std::string_view m = *mode;
      // A quoted mode loses its quotes before comparing, so mode="RECORD" also selects record.
      if (m.size() >= 2 && m.front() == '"' && m.back() == '"') m = m.substr(1, m.size() - 2);
      t.record = equalNoCase(m, "record");
    }
    if (auto range = headerParam(alt, "interleaved")) {
      int a = -1, b = -1;
      std::string_view r = *range;
      size_t dash = r.find('-');
      // Each number must be the whole text, decimal and within 0..255, the range of the one-byte
      // channel field of a frame header.
      auto num = [](std::string_view s, int& v) {
        auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
        return !s.empty() && ec == std::errc() && end == s.data() + s.size() && v >= 0 && v <= 255;
      };
      bool ok = num(r.substr(0, dash), a);
      if (ok && dash != std::string_view::npos) {
        ok = num(r.substr(dash + 1), b);
      } else if (ok) {
        // A single channel n means n and n+1: "interleaved=7" gives 7-8, while "interleaved=255"
        // gives 256, which the check below rejects.
        b = a + 1;
      }
      // Equal channels, as in "4-4", are rejected; the order of the two is not checked.
      if (ok && b <= 255 && a != b) {
        t.rtp = a;
        t.rtcp = b;
      }
    }
    // Returned even when the range was rejected; callers read rtp < 0 as "no channels given".
    return t;
  }
  return std::nullopt;
}

}  // namespace

RtspConnection::RtspConnection(Relay& relay, Fd socket, int stopFd, base::Context ctx, const RtspLimits& limits)
    : relay_(relay),
      sock_(std::move(socket)),
      stopFd_(stopFd),
      ctx_(std::move(ctx)),
      limits_(limits),
      in_(new uint8_t[kInputCapacity]) {
  // -1 marks an unused track or channel in all three tables; play() and recordLoop() test for it.
  rtpChannel_.fill(-1);
  rtcpChannel_.fill(-1);
  channelTrack_.fill(-1);
}

RtspConnection::~RtspConnection() {
  // Releases whichever role the connection took, the reader queue or the publishing generation,
  // however serve() returned.
  if (queue_) demand_.stream()->stopPlaying(queue_);
  if (publishing_) pubStream_->endPublish(generation_);
}

void RtspConnection::serve() {
  // Each handler that answers normally asks for more control; Close from any phase falls through
  // to the end.
  Next next = Next::Control;
  while (next == Next::Control) next = controlLoop();
  if (next == Next::Play) playLoop();
  if (next == Next::Record) recordLoop();
  // Only refusals drain input before the socket closes; every other exit closes at once.
  if (refused_) closeGently();
}

void RtspConnection::closeGently() {
  // Closing with unread input makes the kernel reset the connection, and the
  // client may then lose the refusal it has not read yet. So: end our side,
  // then read and drop what the client still sends, briefly.
  ::shutdown(sock_.get(), SHUT_WR);
  // Drains for at most 500 ms and at most kInputCapacity bytes, so a client that keeps sending
  // cannot hold the thread.
  auto until = SteadyClock::now() + milliseconds(500);
  size_t dropped = 0;
  while (dropped < kInputCapacity) {
    auto left = std::chrono::duration_cast<milliseconds>(until - SteadyClock::now());
    // A time-out, a stop, the end of input or a read error all end the drain.
    if (left.count() <= 0 || !waitReadable(left)) return;
    ssize_t n = ::recv(sock_.get(), in_.get(), kInputCapacity, 0);
    if (n <= 0 && !(n < 0 && (errno == EAGAIN || errno == EINTR))) return;
    if (n > 0) dropped += static_cast<size_t>(n);
  }
}

void RtspConnection::abort() {
  // A dropped reader gains nothing from the backlog still in the kernel's
  // send buffer: a reset frees it at once and tells the client at once.
  linger reset{1, 0};
  ::setsockopt(sock_.get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
}

// Marks the connection so serve() closes it through closeGently; the send result does not matter
// since the connection ends either way.
RtspConnection::Next RtspConnection::refuse(std::optional<uint32_t> cseq, int status) {
  sendAll(formatResponse(status, cseq));
  refused_ = true;
  return Next::Close;
}

// ---- Input.

RtspConnection::Parsed RtspConnection::parseOne() {
  // frame_.data will point into in_ and stays valid only until readSome next moves or overwrites
  // the buffer.
  std::string_view data(reinterpret_cast<const char*>(in_.get()) + inBegin_, inEnd_ - inBegin_);
  if (data.empty()) return Parsed::None;
  if (isFrameStart(data)) {
    if (data.size() < kFrameHeader) return Parsed::None;
    // The length is big-endian in bytes 2 and 3: bytes 0x01 0x2C give 300, so the frame is taken
    // only once kFrameHeader + 300 bytes are in.
    size_t len = (size_t{in_[inBegin_ + 2]} << 8) | in_[inBegin_ + 3];
    if (data.size() < kFrameHeader + len) return Parsed::None;
    frame_.channel = in_[inBegin_ + 1];
    frame_.data = std::span<const uint8_t>(in_.get() + inBegin_ + kFrameHeader, len);
    inBegin_ += kFrameHeader + len;
    return Parsed::Frame;
  }
  size_t used = 0;
  // A Bad result leaves inBegin_ unchanged; every caller then ends the connection.
  switch (parseRequest(data, request_, used)) {
    case ParseResult::Done:
      inBegin_ += used;
      return Parsed::Request;
    case ParseResult::Incomplete:
      return Parsed::None;
    case ParseResult::Bad:
      return Parsed::Bad;
  }
  return Parsed::Bad;
}

bool RtspConnection::readSome() {
  // An empty buffer restarts at zero. Otherwise unparsed bytes move only when less than a read
  // chunk of room is left: begin 100000, end 110000 leaves 50K free, so 10000 bytes move to the
  // front and end becomes 10000.
  if (inBegin_ == inEnd_) {
    inBegin_ = inEnd_ = 0;
  } else if (kInputCapacity - inEnd_ < kReadChunk) {
    std::memmove(in_.get(), in_.get() + inBegin_, inEnd_ - inBegin_);
    inEnd_ -= inBegin_;
    inBegin_ = 0;
  }
  if (inEnd_ == kInputCapacity) return false;  // cannot happen within the parser's limits
  for (;;) {
    ssize_t n = ::recv(sock_.get(), in_.get() + inEnd_, kInputCapacity - inEnd_, 0);
    if (n > 0) {
      inEnd_ += static_cast<size_t>(n);
      return true;
    }
    if (n < 0 && errno == EINTR) continue;
    // A non-blocking read with nothing ready still counts as success, so callers go back to
    // parsing and waiting.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    return false;
  }
}

bool RtspConnection::waitReadable(milliseconds limit) {
  pollfd p[2] = {{sock_.get(), POLLIN, 0}, {stopFd_, POLLIN, 0}};
  for (;;) {
    int rc = ::poll(p, 2, static_cast<int>(limit.count()));
    if (rc < 0 && errno == EINTR) continue;
    // A time-out, a poll error or any event on the stop descriptor fails the wait, even when input
    // is also ready.
    if (rc <= 0 || p[1].revents) return false;
    return true;
  }
}

// Each wait for room may last the full writeStall, and the limit restarts after every partial
// send, so a client that drains slowly keeps the call going.
bool RtspConnection::sendAll(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(sock_.get(), data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p[2] = {{sock_.get(), POLLOUT, 0}, {stopFd_, POLLIN, 0}};
      int rc = ::poll(p, 2, static_cast<int>(limits_.writeStall.count()));
      // A socket error reported by poll loops back to send, which then fails and returns false.
      if (rc <= 0 || p[1].revents) return false;
      continue;
    }
    return false;
  }
  return true;
}

// ---- Requests.

RtspConnection::Next RtspConnection::controlLoop() {
  for (;;) {
    switch (parseOne()) {
      case Parsed::Request:
        // A complete request restarts the partial-message clock for whatever follows it.
        partialSince_.reset();
        return handle(request_);
      case Parsed::Frame:
        continue;  // RTCP from a reader that has not played yet: nothing to do
      case Parsed::Bad:
        return refuse(std::nullopt, 400);
      case Parsed::None:
        break;
    }
    // With nothing buffered the client may stay silent for the whole idle timeout.
    milliseconds limit = limits_.idleTimeout;
    if (inBegin_ != inEnd_) {
      // Part of a message is in: the rest must follow soon, so a client
      // cannot hold a connection by trickling bytes.
      auto now = SteadyClock::now();
      if (!partialSince_) partialSince_ = now;
      // The clock starts at the first partial byte and is not restarted by more bytes: with a 5 s
      // request timeout and bytes first seen 3 s ago, the next wait is 2 s.
      limit = std::chrono::duration_cast<milliseconds>(*partialSince_ + limits_.requestTimeout - now);
      if (limit.count() <= 0) return Next::Close;
    }
    // A stop, a time-out, the end of input or a read error ends the connection without a response.
    if (!waitReadable(limit) || !readSome()) return Next::Close;
  }
}

RtspConnection::Next RtspConnection::reply(const RtspMessage& req, int status,
                                           std::vector<std::pair<std::string, std::string>> headers,
                                           std::string_view body) {
  // The session is echoed only when the request carried a Session header and a session exists.
  if (!session_.empty() && req.header("Session")) headers.emplace_back("Session", session_ + ";timeout=60");
  // After a malformed or refused request nothing good follows.
  if (status == 400 || status == 403) return refuse(req.cseq(), status);
  std::string out = formatResponse(status, req.cseq(), headers, body);
  // Control continues only if the whole response was written.
  return sendAll(out) ? Next::Control : Next::Close;
}

RtspConnection::Next RtspConnection::handle(const RtspMessage& req) {
  // A missing or non-numeric CSeq is refused with 400 and no CSeq header, which ends the
  // connection.
  if (!req.cseq()) return refuse(std::nullopt, 400);
  logAt(LogLevel::Debug, "rtsp: {} request", req.method);
  const std::string& m = req.method;
  if (m == "OPTIONS") return reply(req, 200, {{"Public", kPublic}});
  if (m == "DESCRIBE") return describe(req);
  // After ANNOUNCE, SETUP maps the publisher's incoming channels; otherwise it sets up reader
  // tracks.
  if (m == "SETUP") return pubDescription_ ? setupPublisher(req) : setup(req);
  if (m == "PLAY") return play(req);
  if (m == "TEARDOWN") {
    // The connection ends after the 200 whatever the send result, and without draining, since
    // refused_ stays false.
    reply(req, 200);
    return Next::Close;
  }
  if (m == "GET_PARAMETER") return reply(req, 200);
  if (m == "ANNOUNCE") return announce(req);
  if (m == "RECORD") return record(req);
  return reply(req, 501);
}

bool RtspConnection::sessionMatches(const RtspMessage& req) const {
  auto s = req.header("Session");
  // Without a Session header any request matches once a session exists; with one, the id before
  // ';' must equal ours exactly, so "abc;timeout=60" matches session abc.
  if (!s) return !session_.empty();  // lenient: the session of this connection
  std::string_view id = s->substr(0, s->find(';'));
  return !session_.empty() && id == session_;
}

int RtspConnection::attach(const std::string& name) {
  // A repeated DESCRIBE or SETUP for the stream already attached reuses it instead of demanding
  // and waiting again.
  if (demand_ && streamName_ == name && published_.description) return 0;
  if (!validStreamName(name)) return 404;
  // Switching streams first drops the old queue, description and channel map, so no track set up
  // for one stream carries over to another.
  queue_.reset();
  published_ = {};
  rtpChannel_.fill(-1);
  rtcpChannel_.fill(-1);
  auto d = relay_.demand(name);
  if (!d) return 404;
  demand_ = std::move(*d);
  streamName_ = name;
  auto pub = demand_.stream()->waitPublished(ctx_, relay_.options().publishWait);
  // On failure the demand is dropped so the connection holds no stream; NotFound maps to 404,
  // anything else to 503.
  if (!pub) {
    demand_.reset();
    if (pub.error().is(ErrorKind::NotFound)) return 404;
    return 503;
  }
  published_ = std::move(*pub);
  return 0;
}

RtspConnection::Next RtspConnection::describe(const RtspMessage& req) {
  std::string_view path = uriPath(req.uri);
  auto segs = segments(path);
  if (segs.size() != 1) return reply(req, 404);
  std::string name(segs[0]);
  if (int status = attach(name)) {
    // When ctx_ is done the connection closes without a response.
    if (ctx_.done()) return Next::Close;
    return reply(req, status);
  }
  std::string base = req.uri.substr(0, req.uri.find('?'));
  if (!base.ends_with('/')) base += '/';
  return reply(req, 200, {{"Content-Type", "application/sdp"}, {"Content-Base", base}},
               published_.description->forReaders(name));
}

RtspConnection::Next RtspConnection::setup(const RtspMessage& req) {
  auto segs = segments(uriPath(req.uri));
  int track = trackForReaderURI(uriPath(req.uri));
  // The last segment is dropped when trackForReaderURI finds a track in the path, so only the
  // stream name is left.
  if (track >= 0 && !segs.empty()) segs.pop_back();
  if (segs.size() != 1) return reply(req, 404);
  auto transport = req.header("Transport");
  std::optional<TransportChoice> t = transport ? chooseTransport(*transport) : std::nullopt;
  // Readers must offer TCP interleaving and may not ask for record mode; both cases get 461.
  if (!t || t->record) return reply(req, 461);
  if (int status = attach(std::string(segs[0]))) {
    if (ctx_.done()) return Next::Close;
    return reply(req, status);
  }
  const auto& tracks = published_.description->tracks;
  // A SETUP of the stream URL itself is accepted only when the stream has a single track.
  if (track < 0 && tracks.size() == 1) track = 0;
  if (track < 0 || static_cast<size_t>(track) >= tracks.size()) return reply(req, 404);
  // Without an interleaved range the channels follow the track index: track 1 gets 2-3.
  if (t->rtp < 0) {
    t->rtp = 2 * track;
    t->rtcp = 2 * track + 1;
  }
  // A Session header naming another session is refused, a missing one accepted; the id is created
  // at the first successful SETUP and kept for the connection.
  if (!session_.empty() && req.header("Session") && !sessionMatches(req)) return reply(req, 454);
  if (session_.empty()) session_ = base::randomHex(8);
  // A later SETUP of the same track overwrites its channels.
  rtpChannel_[track] = t->rtp;
  rtcpChannel_[track] = t->rtcp;
  std::string transportOut = fmt::format("RTP/AVP/TCP;unicast;interleaved={}-{}", t->rtp, t->rtcp);
  std::string out = formatResponse(200, req.cseq(),
                                   {{"Transport", transportOut}, {"Session", session_ + ";timeout=60"}});
  return sendAll(out) ? Next::Control : Next::Close;
}

RtspConnection::Next RtspConnection::play(const RtspMessage& req) {
  // PLAY is refused on a connection that announced, or before DESCRIBE or SETUP obtained a
  // description.
  if (pubDescription_ || !published_.description) return reply(req, 455);
  if (!sessionMatches(req)) return reply(req, 454);
  // Each set-up track becomes one bit: tracks 0 and 2 give mask 0b101, passed with the described
  // generation to the stream's play.
  uint32_t mask = 0;
  for (size_t i = 0; i < kMaxTracks; i++) {
    if (rtpChannel_[i] >= 0) mask |= 1u << i;
  }
  if (mask == 0) return reply(req, 455);
  auto q = demand_.stream()->play(published_.generation, mask);
  if (!q) {
    // A failed play ends the connection after the error response.
    reply(req, q.error().is(ErrorKind::NotFound) ? 404 : 503);
    return Next::Close;
  }
  queue_ = std::move(*q);
  // The reader queue is the buffer that decides who falls behind. Left to
  // itself the kernel grows a socket's send buffer to megabytes, which at
  // camera bit rates would hide a stalled reader for most of a minute;
  // 512 KiB still covers 40 Mbit/s at 100 ms round trip.
  int sendBuffer = kReaderSendBuffer;
  ::setsockopt(sock_.get(), SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
  std::string out = formatResponse(200, req.cseq(), {{"Session", session_ + ";timeout=60"}, {"Range", "npt=0.000-"}});
  if (!sendAll(out)) return Next::Close;
  logAt(LogLevel::Info, "stream {}: reader playing", streamName_);
  return Next::Play;
}

RtspConnection::Next RtspConnection::announce(const RtspMessage& req) {
  // "/<run key>/<stream>": only the relay's own publishers know the key.
  auto segs = segments(uriPath(req.uri));
  // ANNOUNCE is refused on a connection already attached as a reader or already announced, and for
  // any path not of two segments.
  if (segs.size() != 2 || demand_ || pubStream_) return reply(req, 403);
  std::string key(segs[0]);
  auto stream = relay_.find(std::string(segs[1]));
  if (!stream || !stream->expectsPublisher(key)) {
    logAt(LogLevel::Warn, "rtsp: refused a publisher without the relay's key");
    return reply(req, 403);
  }
  auto d = parseDescription(req.body);
  // A malformed SDP body gets 400, which also ends the connection.
  if (!d) return reply(req, 400);
  pubStream_ = std::move(stream);
  pubKey_ = std::move(key);
  pubDescription_ = std::make_shared<const Description>(std::move(*d));
  // Nothing is published yet; RECORD starts publishing.
  return reply(req, 200);
}

RtspConnection::Next RtspConnection::setupPublisher(const RtspMessage& req) {
  // Channels are fixed once RECORD has succeeded.
  if (publishing_) return reply(req, 455);
  int track = pubDescription_->trackForPublisherURI(req.uri.substr(0, req.uri.find('?')));
  if (track < 0) return reply(req, 404);
  auto transport = req.header("Transport");
  std::optional<TransportChoice> t = transport ? chooseTransport(*transport) : std::nullopt;
  // A publisher must name its channels; the 2i, 2i+1 default applies only to readers.
  if (!t || t->rtp < 0) return reply(req, 461);
  if (!session_.empty() && req.header("Session") && !sessionMatches(req)) return reply(req, 454);
  if (session_.empty()) session_ = base::randomHex(8);
  // A slot encodes track and kind: track 1 gives slot 2 for RTP and 3 for RTCP, decoded by
  // recordLoop as slot/2 and slot%2. A channel named again is remapped.
  channelTrack_[t->rtp] = 2 * track;
  channelTrack_[t->rtcp] = 2 * track + 1;
  std::string transportOut = fmt::format("RTP/AVP/TCP;unicast;interleaved={}-{};mode=record", t->rtp, t->rtcp);
  std::string out = formatResponse(200, req.cseq(),
                                   {{"Transport", transportOut}, {"Session", session_ + ";timeout=60"}});
  return sendAll(out) ? Next::Control : Next::Close;
}

RtspConnection::Next RtspConnection::record(const RtspMessage& req) {
  // RECORD needs an ANNOUNCE and a SETUP, which creates the session, and succeeds only once.
  if (!pubDescription_ || publishing_ || session_.empty()) return reply(req, 455);
  if (!sessionMatches(req)) return reply(req, 454);
  auto gen = pubStream_->startPublish(pubKey_, pubDescription_);
  // Exists maps to 455, any other error to 403.
  if (!gen) return reply(req, gen.error().is(ErrorKind::Exists) ? 455 : 403);
  // The generation tags every publish call and the endPublish in the destructor.
  generation_ = *gen;
  publishing_ = true;
  if (!sendAll(formatResponse(200, req.cseq(), {{"Session", session_ + ";timeout=60"}}))) return Next::Close;
  logAt(LogLevel::Info, "stream {}: source publishing", pubStream_->name());
  return Next::Record;
}

// ---- Playing: packets from the queue to the socket.

std::optional<size_t> RtspConnection::writeQueued() {
  // Counts response and frame bytes together; playLoop only needs to know whether output moved.
  size_t written = 0;
  auto blocked = [&]() -> std::optional<size_t> {
    // A full socket or an interruption is a normal stop returning the bytes so far; any other
    // error ends the connection.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return written;
    return std::nullopt;
  };
  for (;;) {
    // Responses go out between packets, never inside one.
    if (offset_ == 0 && !control_.empty()) {
      ssize_t n = ::send(sock_.get(), control_.data(), control_.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0) return blocked();
      control_.erase(0, static_cast<size_t>(n));
      written += static_cast<size_t>(n);
      if (!control_.empty()) return written;  // the socket is full
      continue;
    }
    // Nothing left in the batch.
    if (batchAt_ == batchLen_) return written;
    // With a response waiting, only the rest of the packet under way.
    size_t last = control_.empty() ? batchLen_ : batchAt_ + 1;
    iovec iov[2 * kBatch];
    int count = 0;
    // offset_ counts header and payload bytes of the current packet already sent; the loop skips
    // that many across its two parts, so a packet cut inside its header resumes mid-header.
    size_t skip = offset_;
    for (size_t i = batchAt_; i < last; i++) {
      const Packet& p = *batch_[i];
      const uint8_t* parts[2] = {headers_[i].data(), p.data()};
      size_t sizes[2] = {kFrameHeader, p.size()};
      for (int k = 0; k < 2; k++) {
        if (skip >= sizes[k]) {
          skip -= sizes[k];
          continue;
        }
        // Each packet adds at most two iovecs, hence 2 * kBatch entries.
        iov[count++] = {const_cast<uint8_t*>(parts[k]) + skip, sizes[k] - skip};
        skip = 0;
      }
    }
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = count;
    ssize_t n = ::sendmsg(sock_.get(), &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) return blocked();
    size_t left = static_cast<size_t>(n);
    written += left;
    // Sent bytes retire whole packets in order and the rest becomes the offset into the first
    // unfinished one: frames of 104 and 204 bytes with 150 sent retire the first and leave offset_
    // 46. Retired slots are reset, releasing their packet references.
    while (left > 0) {
      size_t whole = kFrameHeader + batch_[batchAt_]->size() - offset_;
      if (left < whole) {
        offset_ += left;
        break;
      }
      left -= whole;
      offset_ = 0;
      batch_[batchAt_++] = PacketRef();
    }
    if (batchAt_ < last) return written;  // the socket is full
  }
}

void RtspConnection::playLoop() {
  // lastProgress marks when output last moved or first became pending; the stall limit counts from
  // it.
  auto lastProgress = SteadyClock::now();
  bool wasPending = false;
  for (;;) {
    // Refill whenever the batch is out, even with a response pending: the
    // wake-up descriptor only fires when an empty queue gets a packet, so
    // waiting on it with packets still queued would wait forever.
    if (batchAt_ == batchLen_) {
      batchAt_ = offset_ = 0;
      // pop fills batch_ and returns how many packets it took.
      batchLen_ = queue_->pop(batch_);
      if (batchLen_ == 0) {
        // Clear the wake-up before looking again, so a packet pushed after
        // this pop always leaves the descriptor readable.
        queue_->clearWake();
        batchLen_ = queue_->pop(batch_);
      }
      // Frame headers are built once per batch: '$', the channel set up for the packet's track and
      // kind, then its size big-endian.
      for (size_t i = 0; i < batchLen_; i++) {
        const Packet& p = *batch_[i];
        int ch = p.rtcp() ? rtcpChannel_[p.track()] : rtpChannel_[p.track()];
        headers_[i] = {'$', static_cast<uint8_t>(ch), static_cast<uint8_t>(p.size() >> 8),
                       static_cast<uint8_t>(p.size() & 0xff)};
      }
      // An empty queue ends play only once its state is no longer Open: Overflowed resets the
      // connection, any other closed state returns quietly.
      if (batchLen_ == 0) {
        auto state = queue_->state();
        if (state == ReaderQueue::State::Overflowed) {
          logAt(LogLevel::Warn, "stream {}: dropped a reader that fell behind", streamName_);
          abort();
        }
        if (state != ReaderQueue::State::Open) return;
      }
    }
    auto wrote = writeQueued();
    // A send error ends play.
    if (!wrote) return;
    bool pending = !control_.empty() || batchAt_ < batchLen_;
    auto now = SteadyClock::now();
    // The stall clock runs from the moment output got stuck.
    if (*wrote > 0 || !wasPending) lastProgress = now;
    wasPending = pending;
    // Example: if output stays pending with nothing moving for writeStall, the reader is dropped
    // below.
    if (!pending && batchLen_ != 0) continue;  // the batch went out whole: take the next

    // While output is pending the socket is polled for room and the wake-up is left out, as poll
    // ignores fd -1; when idle, the wake-up descriptor is polled instead.
    pollfd p[3] = {{sock_.get(), static_cast<short>(POLLIN | (pending ? POLLOUT : 0)), 0},
                   {stopFd_, POLLIN, 0},
                   {pending ? -1 : queue_->wakeFd(), POLLIN, 0}};
    int timeout = -1;
    if (pending) {
      auto left = std::chrono::duration_cast<milliseconds>(lastProgress + limits_.writeStall - now);
      if (left.count() <= 0) {
        logAt(LogLevel::Warn, "stream {}: dropped a reader that stopped reading", streamName_);
        abort();
        return;
      }
      // The cast truncates, so 1 ms is added to wake at or after the deadline rather than just
      // before it.
      timeout = static_cast<int>(left.count()) + 1;
    }
    int rc = ::poll(p, 3, timeout);
    // An interrupted poll loops around; any other poll error ends play.
    if (rc < 0 && errno != EINTR) return;
    if (p[1].revents) return;
    if (p[0].revents & (POLLERR | POLLNVAL)) return;
    // POLLHUP also reads, so readSome sees the end of input and play ends.
    if (p[0].revents & (POLLIN | POLLHUP)) {
      if (!readSome()) return;
      for (;;) {
        Parsed what = parseOne();
        if (what == Parsed::None || what == Parsed::Frame) {
          if (what == Parsed::None) break;
          continue;  // receiver reports: nothing to do
        }
        // A malformed message or one without CSeq ends play at once, with no response.
        if (what == Parsed::Bad || !request_.cseq()) return;
        const std::string& m = request_.method;
        if (m == "TEARDOWN") {
          control_ += formatResponse(200, request_.cseq());
          // Best effort: the client is leaving anyway.
          ::send(sock_.get(), control_.data(), control_.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
          return;
        }
        // PLAY while playing is acknowledged, other methods get 455; responses wait in control_
        // and writeQueued sends them between packets.
        int status = (m == "GET_PARAMETER" || m == "OPTIONS" || m == "PLAY") ? 200 : 455;
        std::vector<std::pair<std::string, std::string>> h;
        if (m == "OPTIONS") h.emplace_back("Public", kPublic);
        h.emplace_back("Session", session_ + ";timeout=60");
        control_ += formatResponse(status, request_.cseq(), h);
        // A client that sends requests without reading responses is dropped once more than
        // kMaxPendingControl bytes wait.
        if (control_.size() > kMaxPendingControl) return;
      }
    }
  }
}

// ---- Recording: packets from the publisher to the stream.

void RtspConnection::recordLoop() {
  // Packets go to the stream a read's worth at a time, so readers are woken
  // once per batch rather than once per packet.
  std::vector<PacketRef> batch;
  batch.reserve(kBatch);
  auto flush = [&] {
    // An empty batch counts as success; a false result from the stream ends recording.
    bool ok = batch.empty() || pubStream_->publish(generation_, batch);
    batch.clear();
    return ok;
  };
  for (;;) {
    for (;;) {
      Parsed what = parseOne();
      if (what == Parsed::None) break;
      if (what == Parsed::Bad) return;
      if (what == Parsed::Frame) {
        // Frames on channels never set up are dropped.
        int slot = channelTrack_[frame_.channel];
        if (slot < 0) continue;
        batch.push_back(Packet::make(static_cast<uint8_t>(slot / 2), slot % 2 == 1, frame_.data));
        // A full batch is flushed mid-parse, so it never holds more than kBatch packets.
        if (batch.size() == kBatch && !flush()) return;
        continue;
      }
      if (!request_.cseq()) return;
      const std::string& m = request_.method;
      if (m == "TEARDOWN") {
        sendAll(formatResponse(200, request_.cseq()));
        return;
      }
      // PLAY and any other method while recording get 455.
      int status = (m == "GET_PARAMETER" || m == "OPTIONS") ? 200 : 455;
      if (!sendAll(formatResponse(status, request_.cseq(), {{"Session", session_ + ";timeout=60"}}))) return;
    }
    // Everything parsed from this read is flushed before waiting, so no packet is held back
    // through a quiet spell.
    if (!flush()) return;
    // Silence longer than publisherSilence, or a stop, ends publishing; the warning is skipped
    // when ctx_ is done.
    if (!waitReadable(limits_.publisherSilence)) {
      if (!ctx_.done()) logAt(LogLevel::Warn, "stream {}: publisher went silent", pubStream_->name());
      return;
    }
    if (!readSome()) return;
  }
}

}  // namespace morvane::relay
