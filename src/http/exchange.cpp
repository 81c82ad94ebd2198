/*
 * Implements the body side of one request exchange over a Beast buffer_body parser. readBody and
 * drainBody both go through readRest, which loops reading into a 64 KiB scratch chunk, while
 * readSome reads straight into the caller's memory. Each path sends a pending "100 Continue"
 * before its first read. Any read, size or write failure sets both bodyFailed_ and broken, so
 * later reads fail at once and the connection closes after the response. guard ties the socket to
 * a context by shutting it down on cancel, and hijack drops those guards before releasing the
 * descriptor together with any bytes already buffered.
 */
#include "http/exchange.h"

#include <sys/socket.h>

#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>

namespace morvane::http {

namespace beast = boost::beast;

Exchange::Exchange(Fd& fd, SocketStream& stream, beast::flat_buffer& buffer, Parser& parser,
                   base::Context ctx)
    : fd_(fd), stream_(stream), buffer_(buffer), parser_(parser), ctx_(std::move(ctx)) {}

Result<std::string> Exchange::readBody(size_t limit) { return readRest(limit, true); }

bool Exchange::bodySettled() const {
  if (parser_.is_done()) return true;
  // An unsent 100 Continue means the client is still holding the body back, so a drain would wait
  // for bytes that never come; a body that already failed cannot be read further.
  if (bodyFailed_ || (expectContinue && !continueSent_)) return false;
  // A chunked body has no remaining length, so only a declared length of at most kDrainMax counts
  // as settled; 100000 bytes left qualifies, 300000 does not.
  auto left = parser_.content_length_remaining();
  return left && *left <= kDrainMax;
}

bool Exchange::drainBody() {
  if (!bodySettled()) return false;
  return readRest(kDrainMax, false).has_value();
}

Result<std::string> Exchange::readRest(size_t limit, bool keep) {
  if (bodyFailed_) return fail("http: request body could not be read", ErrorKind::Closed);
  if (parser_.is_done()) return std::string();
  auto declared = parser_.content_length_remaining();
  // A declared length above limit is refused before any byte is read or 100 Continue is sent.
  if (declared && *declared > limit) {
    bodyFailed_ = broken = true;
    return fail("http: request body too large", ErrorKind::TooLarge);
  }
  if (auto st = sendContinue(); !st) return fail(st.error());
  std::string out;
  std::string chunk(64 * 1024, '\0');
  size_t total = 0;
  while (!parser_.is_done()) {
    auto& body = parser_.get().body();
    body.data = chunk.data();
    body.size = chunk.size();
    boost::system::error_code ec;
    beast::http::read(stream_, buffer_, parser_, ec);
    // need_buffer only means the scratch chunk is full; the loop hands the parser a fresh chunk
    // and reads on.
    if (ec == beast::http::error::need_buffer) ec = {};
    if (ec) {
      bodyFailed_ = broken = true;
      return fail("read request body: " + ec.message(), ErrorKind::Closed);
    }
    // body.size is what the parser left unused, so with 65536 bytes offered and 40000 left over,
    // 25536 bytes arrived.
    size_t got = chunk.size() - body.size;
    total += got;
    // This running total also bounds chunked bodies, whose length is not known in advance.
    if (total > limit) {
      bodyFailed_ = broken = true;
      return fail("http: request body too large", ErrorKind::TooLarge);
    }
    if (keep) out.append(chunk.data(), got);
  }
  return out;
}

Status Exchange::sendContinue() {
  if (!expectContinue || continueSent_) return {};
  // Marked before writing, so a failed write is never retried on a later read.
  continueSent_ = true;
  if (auto st = stream_.writeAll({"HTTP/1.1 100 Continue\r\n\r\n"}); !st) {
    bodyFailed_ = broken = true;
    return st;
  }
  return {};
}

Result<size_t> Exchange::readSome(char* data, size_t size) {
  if (bodyFailed_) return fail("http: request body could not be read", ErrorKind::Closed);
  if (parser_.is_done() || size == 0) return 0;
  if (auto st = sendContinue(); !st) return fail(st.error());
  for (;;) {
    auto& body = parser_.get().body();
    body.data = data;
    body.size = size;
    boost::system::error_code ec;
    beast::http::read_some(stream_, buffer_, parser_, ec);
    if (ec == beast::http::error::need_buffer) ec = {};
    if (ec) {
      bodyFailed_ = broken = true;
      return fail("read request body: " + ec.message(), ErrorKind::Closed);
    }
    // A chunk header alone yields no body bytes; keep reading.
    size_t got = size - body.size;
    if (got > 0 || parser_.is_done()) return got;
  }
}

void Exchange::guard(const base::Context& ctx) {
  int fd = fd_.get();
  guards_.push_back(std::make_unique<base::OnCancel>(ctx, [fd] { ::shutdown(fd, SHUT_RDWR); }));
}

Hijacked Exchange::hijack() {
  dropGuards();
  hijacked = true;
  if (onHijack) onHijack();
  auto data = buffer_.data();
  std::string buffered(static_cast<const char*>(data.data()), data.size());
  // The buffered bytes now belong to the Hijacked result, so the connection's buffer is emptied
  // and nothing is parsed twice.
  buffer_.consume(buffer_.size());
  return Hijacked{Fd(fd_.release()), std::move(buffered)};
}

}  // namespace morvane::http
