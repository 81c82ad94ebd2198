// Client: synchronous HTTP/1.1 requests over TCP ("http://host:port/...") or
// over one unix socket that every request goes to, with kept-alive
// connections reused. Safe for concurrent use; a StreamedResponse is not
// thread-safe (its reader serialises) and may outlive its Client. Used by the
// recorder's relay calls, the NAS service's health checks and the reverse
// proxy.
//
// Every call takes a Context: when it ends the connection is cut, so a call
// blocked anywhere returns at once with the context's error. Only "http" URLs
// are served; a TLS transport would be one more kind of connection made where
// the client dials, with the same framing on top.
#pragma once

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/parser.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "http/conn_pool.h"
#include "http/exchange.h"
#include "http/fd.h"
#include "http/socket_stream.h"

namespace morvane::http {

struct ClientOptions {
  // When set, every connection goes to this unix socket; URLs still give the
  // path, the query and the Host header.
  std::string unixSocket;
  // Limit for a whole request: connecting, sending, the response header and
  // the body (for open(), until the response is read or dropped). Zero: none.
  std::chrono::milliseconds timeout{0};
  // Limit for making a connection. Zero: none.
  std::chrono::milliseconds dialTimeout{0};
  // Limit for the response header once the request is sent. Zero: none.
  std::chrono::milliseconds headerTimeout{0};
  // Kept-alive connections parked per address, and for how long.
  size_t maxIdlePerHost = 4;
  std::chrono::milliseconds idleTimeout{30000};
};

// Reads the next piece of a streamed request body into buf; 0 at its end.
using BodyReader = std::function<Result<size_t>(char* buf, size_t size)>;

struct ClientRequest {
  std::string method = "GET";
  std::string url;  // "http://host[:port]/path?query", already percent-encoded
  boost::beast::http::fields headers;
  // The body, sent with its length. Ignored when bodyReader is set.
  std::string body;
  // A body streamed as it is read: with the Content-Length given in headers
  // when there is one, else in chunks.
  BodyReader bodyReader;
};

struct ClientResponse {
  int status = 0;
  boost::beast::http::fields headers;
  std::string body;
  // The first value of a header; "" when absent.
  std::string header(std::string_view name) const;
};

// A response whose header has arrived and whose body is read as it comes.
// Dropping it before the end of the body closes the connection; reading to
// the end gives the connection back for reuse.
class StreamedResponse {
 public:
  ~StreamedResponse();
  StreamedResponse(const StreamedResponse&) = delete;
  StreamedResponse& operator=(const StreamedResponse&) = delete;

  int status() const { return status_; }
  const boost::beast::http::fields& headers() const { return parser_->get().base(); }

  // Reads at most size bytes of body, waiting only until some arrive; 0 at
  // the end of the body.
  Result<size_t> read(char* buf, size_t size);
  // Reads the rest of the body. Fails with kind TooLarge past limit.
  Result<std::string> readAll(size_t limit);
  // After a 101 answer: takes the connection, with the bytes the server sent
  // after its header. The caller then owns it and its cancellation.
  Result<Hijacked> detach();

 private:
  friend class Client;
  using Parser = boost::beast::http::response_parser<boost::beast::http::buffer_body>;

  StreamedResponse(std::shared_ptr<ConnPool> pool, std::string poolKey, Fd fd, std::string summary,
                   base::Context caller, base::Context ctx);
  // Sends the request and reads the response header, skipping interim 1xx
  // answers other than 101.
  Status start(const ClientRequest& request, const std::string& head, bool headOnly,
               std::chrono::milliseconds headerTimeout);
  Status sendBody(const ClientRequest& request, bool chunked);
  // An error for a failed step, which reads as the context's error when the
  // context ended (that is what cut the connection).
  Error fault(std::string_view step, std::string_view why, ErrorKind kind = ErrorKind::Closed) const;

  std::shared_ptr<ConnPool> pool_;
  const std::string poolKey_;
  Fd fd_;
  SocketStream stream_;
  boost::beast::flat_buffer buffer_;
  std::optional<Parser> parser_;
  const std::string summary_;  // "GET http://host/path", the start of every error
  const base::Context caller_;
  const base::Context ctx_;  // caller_ with the client's time limit
  // Cuts the connection when ctx_ ends. Dropped before fd_ closes or changes hands.
  std::unique_ptr<base::OnCancel> guard_;
  int status_ = 0;
  bool failed_ = false;
  // The request failed before the server said a word, as when a parked
  // connection was closed by the server just as it was taken.
  bool unanswered_ = false;
};

class Client {
 public:
  static constexpr size_t kDefaultBodyLimit = 10 * 1024 * 1024;

  explicit Client(ClientOptions options = {});
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends the request and reads the whole response. Errors begin with the
  // method and URL: "GET http://127.0.0.1:1984/api: dial tcp
  // 127.0.0.1:1984: Connection refused".
  Result<ClientResponse> send(const base::Context& ctx, const ClientRequest& request,
                              size_t bodyLimit = kDefaultBodyLimit) const;
  // Sends the request and returns once the response header has arrived.
  Result<std::unique_ptr<StreamedResponse>> open(const base::Context& ctx, const ClientRequest& request) const;

  // Shorthands for bodiless requests.
  Result<ClientResponse> get(const base::Context& ctx, std::string url) const;
  Result<ClientResponse> del(const base::Context& ctx, std::string url) const;

 private:
  const ClientOptions options_;
  const std::shared_ptr<ConnPool> pool_;
};

}  // namespace morvane::http
