// ResponseWriter: how a handler answers one request: set headers, then the
// status, then write the body. The first 8 KiB of body are held back, so a
// short reply goes out with a Content-Length in one write; longer replies use
// the handler's Content-Length, else chunked encoding (or, for an HTTP/1.0
// client, the end of the connection). HEAD replies carry the headers only.
// Not thread-safe; the handler's thread serialises. Built by the server.
#pragma once

#include <boost/beast/http/fields.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "http/exchange.h"

namespace morvane::http {

class ResponseWriter {
 public:
  ResponseWriter(const ResponseWriter&) = delete;
  ResponseWriter& operator=(const ResponseWriter&) = delete;

  // The reply's headers; changes after writeHeader() have no effect.
  boost::beast::http::fields& headers() { return headers_; }
  // Fixes the status. Only the first call counts; write() makes it 200 when
  // the handler did not call this.
  void writeHeader(int status);
  // Appends to the body. Fails once the connection is gone (and then ends the
  // request's context), past a declared Content-Length, or for a status that
  // has no body (204, 304).
  Status write(std::string_view data);
  // Sends the header and everything written so far to the client now.
  Status flush();
  bool headerWritten() const { return status_ != 0; }
  // The status fixed so far; 0 before writeHeader() or write().
  int status() const { return status_; }

  // Takes the connection over (for a websocket upgrade): the socket and the
  // bytes already read past the request header. Only before anything was
  // sent. The server forgets the connection; the caller must end what it does
  // with it when the request's context ends.
  Result<Hijacked> hijack();

 private:
  friend class Connection;
  explicit ResponseWriter(Exchange& ex) : ex_(ex) {}

  // After the handler: sends what is left and ends the body.
  Status finish();
  // Forgets everything a failed handler had set, if nothing went out yet.
  bool discard();
  // Sends the header (on first use), the held-back bytes and data; last ends
  // the body.
  Status send(std::string_view data, bool last);
  std::string headerBlock(bool complete);

  static constexpr size_t kHoldBack = 8 * 1024;

  Exchange& ex_;
  boost::beast::http::fields headers_;
  int status_ = 0;
  std::optional<uint64_t> declaredLength_;  // the handler's Content-Length
  uint64_t written_ = 0;                    // body bytes the handler wrote
  std::string held_;
  bool committed_ = false;  // the header went out
  bool chunked_ = false;
  bool failed_ = false;
};

// A plain-text reply: the text and a newline, "text/plain; charset=utf-8",
// X-Content-Type-Options "nosniff".
void textError(ResponseWriter& w, int status, std::string_view text);
// 404 "404 page not found".
void notFound(ResponseWriter& w);

}  // namespace morvane::http
