// Exchange: the connection's side of one request and its response, shared by
// Request, ResponseWriter and the connection loop: the socket, the parser
// positioned after the header, and what the exchange has done to the
// connection (body read or abandoned, hijacked, write failed).
// Not thread-safe; the connection's thread serialises. Internal to http.
#pragma once

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "http/fd.h"
#include "http/socket_stream.h"

namespace morvane::http {

// A connection taken over from the server (for a websocket upgrade): the
// socket and the bytes the client sent that the server had already read.
struct Hijacked {
  Fd fd;
  std::string buffered;
};

class Exchange {
 public:
  using Parser = boost::beast::http::request_parser<boost::beast::http::buffer_body>;

  // An unread body up to this size is drained after the response to keep the
  // connection; a larger one ends the connection instead.
  static constexpr size_t kDrainMax = 256 * 1024;

  Exchange(Fd& fd, SocketStream& stream, boost::beast::flat_buffer& buffer, Parser& parser,
           base::Context ctx);
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  // The whole body, read now. Fails with TooLarge past limit; any failure
  // leaves the connection unusable for further requests.
  Result<std::string> readBody(size_t limit);
  // Reads at most size bytes of the body into data, waiting only until some
  // arrive; 0 at its end. A failure leaves the connection unusable.
  Result<size_t> readSome(char* data, size_t size);
  // After the handler: reads and drops an unread body of at most kDrainMax
  // bytes so the connection can carry the next request. False when it cannot.
  bool drainBody();
  // True when the body has been read or can be drained cheaply; otherwise the
  // connection closes after the response.
  bool bodySettled() const;

  // Cuts the connection (shutdown, not close) when ctx ends.
  void guard(const base::Context& ctx);
  // Releases every guard; needed before the descriptor changes hands or closes.
  void dropGuards() { guards_.clear(); }

  // Hands the socket to the caller. The connection loop then forgets it.
  Hijacked hijack();

  SocketStream& stream() { return stream_; }
  const base::Context& context() const { return ctx_; }

  bool head = false;            // a HEAD request: no body bytes go out
  bool http11 = true;           // HTTP/1.1 (else 1.0)
  bool keepAlive = true;        // the client allows another request afterwards
  bool expectContinue = false;  // the client waits for "100 Continue" before the body
  bool broken = false;          // the connection must close after this exchange
  bool hijacked = false;
  // Set by the connection: whether the server is shutting down, so the
  // response announces the close.
  std::function<bool()> shuttingDown;
  // Set by the connection: stops watching and tracking a hijacked socket.
  std::function<void()> onHijack;

 private:
  Result<std::string> readRest(size_t limit, bool keep);
  // Sends "100 Continue" once, before the first read of a body the client
  // holds back until then.
  Status sendContinue();

  Fd& fd_;
  SocketStream& stream_;
  boost::beast::flat_buffer& buffer_;
  Parser& parser_;
  base::Context ctx_;
  bool continueSent_ = false;
  bool bodyFailed_ = false;
  std::vector<std::unique_ptr<base::OnCancel>> guards_;
};

}  // namespace morvane::http
