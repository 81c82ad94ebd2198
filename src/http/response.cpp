/*
 * Implements ResponseWriter. Handlers set headers, fix the status with writeHeader, then write
 * body bytes, which collect in held_ up to kHoldBack until the header is committed. send() is the
 * only path to the socket. On first use it builds the header block, choosing Content-Length,
 * chunked or close-delimited framing from what is known at that moment, then writes header, chunk
 * framing, held bytes and new data in one writeAll. finish() ends the body after the handler, and
 * discard() resets state only while nothing has gone out.
 */
#include "http/response.h"

#include <fmt/format.h>

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/status.hpp>
#include <charconv>
#include <stdexcept>

#include "http/http_date.h"

namespace morvane::http {

namespace h = boost::beast::http;

namespace {

// Statuses 1xx, 204 and 304 carry no body: 304 gives false, while 200 and 404 give true.
bool bodyAllowed(int status) { return !(status < 200 || status == 204 || status == 304); }

// Accepts only a whole unsigned decimal: "12" gives 12, while "", "12a", "-1" or a value too large
// for uint64 give nullopt.
std::optional<uint64_t> parseLength(std::string_view s) {
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Header text must not carry line breaks into the response.
void appendClean(std::string& out, std::string_view s) {
  // Replacing each break with a space keeps the length, so "a\r\nb" becomes "a  b" and cannot
  // start a new header line.
  for (char c : s) out.push_back(c == '\r' || c == '\n' || c == '\0' ? ' ' : c);
}

}  // namespace

void ResponseWriter::writeHeader(int status) {
  // Once a status is fixed, later calls are ignored, including the implicit 200 from write().
  if (status_ != 0) return;
  if (status < 100 || status > 999) throw std::invalid_argument(fmt::format("invalid HTTP status {}", status));
  status_ = status;
  // The handler's Content-Length is read once, here. An unparsable value is dropped so headerBlock
  // picks the framing itself.
  if (auto it = headers_.find(h::field::content_length); it != headers_.end()) {
    declaredLength_ = parseLength(it->value());
    if (!declaredLength_) headers_.erase(h::field::content_length);
  }
}

Status ResponseWriter::write(std::string_view data) {
  if (ex_.hijacked) return fail("http: connection has been hijacked", ErrorKind::Closed);
  if (failed_) return fail("http: connection is gone", ErrorKind::Closed);
  if (status_ == 0) writeHeader(200);
  if (data.empty()) return {};
  if (!bodyAllowed(status_)) {
    return fail("http: request method or response status code does not allow body", ErrorKind::Invalid);
  }
  // Checked before counting, so a rejected write leaves written_ unchanged: with Content-Length 10
  // and 8 bytes written, a 3-byte write fails.
  if (declaredLength_ && written_ + data.size() > *declaredLength_) {
    return fail("http: wrote more than the declared Content-Length", ErrorKind::Invalid);
  }
  written_ += data.size();
  // HEAD counts the bytes so headerBlock can announce the length the body would have had, but
  // sends none of them.
  if (ex_.head) return {};
  // Until the header goes out, up to kHoldBack bytes accumulate. The write that would exceed that
  // limit sends the header, the held bytes and the new data together.
  if (!committed_ && held_.size() + data.size() <= kHoldBack) {
    held_.append(data);
    return {};
  }
  return send(data, false);
}

Status ResponseWriter::flush() {
  if (ex_.hijacked || failed_) return fail("http: connection is gone", ErrorKind::Closed);
  if (status_ == 0) writeHeader(200);
  return send({}, false);
}

Status ResponseWriter::finish() {
  // Nothing can be sent on a hijacked or failed connection, so finishing reports success and does
  // nothing.
  if (ex_.hijacked || failed_) return {};
  if (status_ == 0) writeHeader(200);
  // With last set and nothing committed yet, headerBlock sees a complete body and can announce its
  // exact length.
  Status st = send({}, true);
  // A body shorter than announced can only be ended by closing.
  if (declaredLength_ && !ex_.head && bodyAllowed(status_) && written_ < *declaredLength_) {
    ex_.broken = true;
  }
  return st;
}

// Returns false once the header went out, since the client already has part of the answer.
bool ResponseWriter::discard() {
  if (committed_) return false;
  headers_.clear();
  held_.clear();
  status_ = 0;
  declaredLength_.reset();
  written_ = 0;
  return true;
}

Result<Hijacked> ResponseWriter::hijack() {
  if (committed_ || failed_ || ex_.hijacked) {
    return fail("http: cannot hijack a connection whose response has begun", ErrorKind::Invalid);
  }
  return ex_.hijack();
}

Status ResponseWriter::send(std::string_view data, bool last) {
  std::string head;
  if (!committed_) {
    // The header block is built at most once, on the first send.
    head = headerBlock(last);
    committed_ = true;
  }
  std::string chunkHead;
  std::string_view tail;
  if (chunked_) {
    size_t n = held_.size() + data.size();
    // Held and new bytes go out as one chunk sized in hex: 5 held plus 3 new gives "8\r\n".
    if (n > 0) chunkHead = fmt::format("{:x}\r\n", n);
    // An empty, non-final send writes no chunk, because a zero size would end the body. The final
    // send adds the zero-length terminator.
    if (n > 0 && last) {
      tail = "\r\n0\r\n\r\n";
    } else if (n > 0) {
      tail = "\r\n";
    } else if (last) {
      tail = "0\r\n\r\n";
    }
  }
  Status st = ex_.stream().writeAll({head, chunkHead, held_, data, tail});
  held_.clear();
  if (!st) {
    // After any write error, later writes fail, the connection is not reused, and cancelling the
    // context stops the request's other work.
    failed_ = ex_.broken = true;
    ex_.context().cancel();
  }
  return st;
}

std::string ResponseWriter::headerBlock(bool complete) {
  bool hasBody = bodyAllowed(status_);
  headers_.erase(h::field::transfer_encoding);  // framing is ours to choose
  // 304 keeps a handler's Content-Length, since it describes the resource; 1xx and 204 may not
  // send one.
  if (status_ < 200 || status_ == 204) headers_.erase(h::field::content_length);
  std::optional<uint64_t> length = hasBody ? declaredLength_ : std::nullopt;
  // The whole body is known: say how long it is (for HEAD, when the handler
  // wrote the body it would have sent).
  if (!length && complete && hasBody && (!ex_.head || written_ > 0)) {
    length = written_;
    headers_.set(h::field::content_length, std::to_string(written_));
  }
  if (!length && hasBody && !ex_.head) {
    if (ex_.http11) {
      chunked_ = true;
      headers_.set(h::field::transfer_encoding, "chunked");
    } else {
      ex_.broken = true;  // the end of the connection ends the body
    }
  }
  auto conn = headers_.find(h::field::connection);
  // The connection closes after this reply when keep-alive is off, the server is shutting down,
  // bodySettled() reports false, or the handler asked for close.
  if (!ex_.keepAlive || (ex_.shuttingDown && ex_.shuttingDown()) || !ex_.bodySettled() ||
      (conn != headers_.end() && boost::beast::iequals(conn->value(), "close"))) {
    ex_.broken = true;
  }
  if (ex_.broken) {
    headers_.set(h::field::connection, "close");
  } else if (!ex_.http11) {
    headers_.set(h::field::connection, "keep-alive");
  }
  if (headers_.find(h::field::date) == headers_.end()) {
    headers_.set(h::field::date, formatHTTPDate(std::chrono::system_clock::now()));
  }

  std::string out = fmt::format("HTTP/1.1 {} ", status_);
  auto known = h::int_to_status(static_cast<unsigned>(status_));
  // A code outside the known table, such as 599, gets an empty reason after the space.
  if (known != h::status::unknown) out += h::obsolete_reason(known);
  out += "\r\n";
  for (const auto& f : headers_) {
    appendClean(out, f.name_string());
    out += ": ";
    appendClean(out, f.value());
    out += "\r\n";
  }
  out += "\r\n";
  return out;
}

void textError(ResponseWriter& w, int status, std::string_view text) {
  // The handler's Content-Length is dropped so the error text is framed by its own length.
  w.headers().erase(h::field::content_length);
  w.headers().set(h::field::content_type, "text/plain; charset=utf-8");
  w.headers().set("X-Content-Type-Options", "nosniff");
  w.writeHeader(status);
  (void)w.write(std::string(text) + "\n");
}

void notFound(ResponseWriter& w) { textError(w, 404, "404 page not found"); }

}  // namespace morvane::http
