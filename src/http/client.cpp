#include "http/client.h"

#include <fmt/format.h>
#include <sys/socket.h>

#include <boost/asio/error.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <charconv>

#include "http/dial.h"

namespace morvane::http {

namespace beast = boost::beast;
namespace h = boost::beast::http;

namespace {

constexpr size_t kPiece = 32 * 1024;

// The error of a request that failed. When the caller's context ended, or the
// client's own limit on top of it, that is the story: the failed step only
// saw its connection cut.
Error requestError(const std::string& summary, const base::Context& caller, const base::Context& ctx,
                   Error cause) {
  if (caller.done()) return Error::wrap(summary, caller.err().error());
  if (ctx.done()) return Error(summary + ": client timeout exceeded", ErrorKind::DeadlineExceeded);
  return Error::wrap(summary, std::move(cause));
}

// Methods whose repetition does no more than doing them once, so a request
// that met a connection the server had just closed may be sent again.
bool idempotent(std::string_view method) {
  for (std::string_view m : {"GET", "HEAD", "OPTIONS", "TRACE", "PUT", "DELETE"}) {
    if (method == m) return true;
  }
  return false;
}

bool cleanToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c <= ' ' || c == ':' || c == 0x7f) return false;
  }
  return true;
}

bool cleanValue(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos; }

// A streamed body without a declared length goes in chunks.
bool chunkedBody(const ClientRequest& request) {
  return request.bodyReader && request.headers.find(h::field::content_length) == request.headers.end();
}

std::optional<uint64_t> parseLength(std::string_view s) {
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// The request line and header, framed by us: the caller's Content-Length is
// kept only for a streamed body, which it then describes.
Result<std::string> requestHead(const ClientRequest& request, const boost::urls::url_view& url,
                                const std::string& summary) {
  if (!cleanToken(request.method)) return fail(summary + ": invalid method", ErrorKind::Invalid);
  std::string target(url.encoded_target());
  if (!target.starts_with('/')) target.insert(0, "/");
  std::string head = fmt::format("{} {} HTTP/1.1\r\n", request.method, target);
  if (request.headers.find(h::field::host) == request.headers.end()) {
    head += fmt::format("Host: {}\r\n", std::string_view(url.encoded_host_and_port()));
  }
  for (const auto& f : request.headers) {
    if (!cleanToken(f.name_string()) || !cleanValue(f.value())) {
      return fail(summary + ": invalid header " + std::string(f.name_string()), ErrorKind::Invalid);
    }
    if (f.name() == h::field::transfer_encoding) continue;
    if (f.name() == h::field::content_length && !request.bodyReader) continue;
    head += fmt::format("{}: {}\r\n", std::string_view(f.name_string()), std::string_view(f.value()));
  }
  if (chunkedBody(request)) {
    head += "Transfer-Encoding: chunked\r\n";
  } else if (!request.bodyReader && (!request.body.empty() || request.method == "POST" ||
                                     request.method == "PUT" || request.method == "PATCH")) {
    head += fmt::format("Content-Length: {}\r\n", request.body.size());
  }
  head += "\r\n";
  return head;
}

}  // namespace

std::string ClientResponse::header(std::string_view name) const {
  auto it = headers.find(name);
  return it == headers.end() ? std::string() : std::string(it->value());
}

// --- StreamedResponse ---

StreamedResponse::StreamedResponse(std::shared_ptr<ConnPool> pool, std::string poolKey, Fd fd,
                                   std::string summary, base::Context caller, base::Context ctx)
    : pool_(std::move(pool)), poolKey_(std::move(poolKey)), fd_(std::move(fd)), stream_(fd_.get()),
      summary_(std::move(summary)), caller_(std::move(caller)), ctx_(std::move(ctx)) {
  int sock = fd_.get();
  guard_ = std::make_unique<base::OnCancel>(ctx_, [sock] { ::shutdown(sock, SHUT_RDWR); });
}

StreamedResponse::~StreamedResponse() {
  guard_.reset();
  // Only a connection positioned exactly after a complete response can carry
  // the next one; an ended context may already have cut it.
  bool reusable = fd_.valid() && !failed_ && status_ != 101 && parser_ && parser_->is_done() &&
                  parser_->keep_alive() && buffer_.size() == 0 && !ctx_.done();
  if (reusable) pool_->put(poolKey_, std::move(fd_));
}

Error StreamedResponse::fault(std::string_view step, std::string_view why, ErrorKind kind) const {
  return requestError(summary_, caller_, ctx_, Error(fmt::format("{}: {}", step, why), kind));
}

Status StreamedResponse::start(const ClientRequest& request, const std::string& head, bool headOnly,
                               std::chrono::milliseconds headerTimeout) {
  failed_ = true;  // until the header is in
  std::string_view inlineBody = request.bodyReader ? std::string_view() : std::string_view(request.body);
  if (auto st = stream_.writeAll({head, inlineBody}); !st) {
    unanswered_ = true;
    return fail(requestError(summary_, caller_, ctx_, st.error()));
  }
  if (request.bodyReader) {
    if (auto st = sendBody(request, chunkedBody(request)); !st) return st;
  }

  if (headerTimeout.count() > 0) stream_.setReadDeadline(base::Clock::now() + headerTimeout);
  for (;;) {
    parser_.emplace();
    parser_->body_limit(boost::none);  // readAll() applies the caller's limit
    parser_->skip(headOnly);
    boost::system::error_code ec;
    h::read_header(stream_, buffer_, *parser_, ec);
    if (ec == beast::error::timeout) {
      return fail(fault("read response header", "timeout awaiting response headers", ErrorKind::DeadlineExceeded));
    }
    if (ec) {
      unanswered_ = ec == h::error::end_of_stream || ec == boost::asio::error::connection_reset;
      return fail(fault("read response header", ec.message()));
    }
    status_ = static_cast<int>(parser_->get().result_int());
    if (status_ >= 200 || status_ == 101) break;
  }
  stream_.setReadDeadline(std::nullopt);
  failed_ = false;
  return {};
}

Status StreamedResponse::sendBody(const ClientRequest& request, bool chunked) {
  std::optional<uint64_t> declared;
  if (!chunked) {
    declared = parseLength(request.headers[h::field::content_length]);
    if (!declared) return fail(summary_ + ": invalid Content-Length", ErrorKind::Invalid);
  }
  std::string buf(kPiece, '\0');
  uint64_t sent = 0;
  for (;;) {
    auto n = request.bodyReader(buf.data(), buf.size());
    if (!n) return fail(requestError(summary_, caller_, ctx_, Error::wrap("read request body", n.error())));
    if (*n == 0) break;
    if (declared && sent + *n > *declared) {
      return fail(summary_ + ": request body longer than its Content-Length", ErrorKind::Invalid);
    }
    sent += *n;
    std::string_view data(buf.data(), *n);
    Status st = chunked ? stream_.writeAll({fmt::format("{:x}\r\n", *n), data, "\r\n"}) : stream_.writeAll({data});
    if (!st) return fail(requestError(summary_, caller_, ctx_, st.error()));
  }
  if (declared && sent != *declared) {
    return fail(summary_ + ": request body shorter than its Content-Length", ErrorKind::Invalid);
  }
  if (chunked) {
    if (auto st = stream_.writeAll({"0\r\n\r\n"}); !st) return fail(requestError(summary_, caller_, ctx_, st.error()));
  }
  return {};
}

Result<size_t> StreamedResponse::read(char* buf, size_t size) {
  if (failed_) return fail(fault("read response body", "connection failed earlier"));
  if (!fd_.valid()) return fail(summary_ + ": connection was detached", ErrorKind::Invalid);
  if (size == 0 || parser_->is_done()) return 0;
  for (;;) {
    auto& body = parser_->get().body();
    body.data = buf;
    body.size = size;
    boost::system::error_code ec;
    h::read_some(stream_, buffer_, *parser_, ec);
    if (ec == h::error::need_buffer) ec = {};
    if (ec) {
      failed_ = true;
      return fail(fault("read response body", ec.message()));
    }
    // A chunk header alone yields no body bytes; keep reading.
    size_t got = size - body.size;
    if (got > 0 || parser_->is_done()) return got;
  }
}

Result<std::string> StreamedResponse::readAll(size_t limit) {
  std::string out;
  std::string piece(kPiece, '\0');
  for (;;) {
    auto n = read(piece.data(), piece.size());
    if (!n) return fail(n.error());
    if (*n == 0) return out;
    if (out.size() + *n > limit) {
      failed_ = true;
      return fail(summary_ + fmt::format(": response body larger than {} bytes", limit), ErrorKind::TooLarge);
    }
    out.append(piece.data(), *n);
  }
}

Result<Hijacked> StreamedResponse::detach() {
  if (status_ != 101 || failed_ || !fd_.valid()) {
    return fail(summary_ + ": only a 101 response's connection can be taken", ErrorKind::Invalid);
  }
  guard_.reset();
  if (ctx_.done()) return fail(fault("detach", "connection cut"));
  auto data = buffer_.data();
  std::string buffered(static_cast<const char*>(data.data()), data.size());
  buffer_.consume(buffer_.size());
  return Hijacked{std::move(fd_), std::move(buffered)};
}

// --- Client ---

Client::Client(ClientOptions options)
    : options_(std::move(options)),
      pool_(std::make_shared<ConnPool>(options_.maxIdlePerHost, options_.idleTimeout)) {}

Result<std::unique_ptr<StreamedResponse>> Client::open(const base::Context& ctx,
                                                        const ClientRequest& request) const {
  std::string summary = request.method + " " + request.url;
  auto url = boost::urls::parse_uri(request.url);
  if (!url) return fail(summary + ": invalid URL", ErrorKind::Invalid);
  if (url->scheme_id() != boost::urls::scheme::http) {
    return fail(fmt::format("{}: unsupported protocol scheme \"{}\"", summary, std::string_view(url->scheme())),
                ErrorKind::Invalid);
  }
  std::string host = url->host_address();
  if (host.empty()) return fail(summary + ": no host in URL", ErrorKind::Invalid);
  uint16_t port = 80;
  if (url->has_port()) {
    port = url->port_number();
    if (port == 0) return fail(summary + ": invalid port", ErrorKind::Invalid);
  }

  auto head = requestHead(request, *url, summary);
  if (!head) return fail(head.error());

  const std::string key = options_.unixSocket.empty() ? fmt::format("tcp {}:{}", host, port)
                                                      : "unix " + options_.unixSocket;
  base::Context reqCtx = options_.timeout.count() > 0 ? ctx.withTimeout(options_.timeout) : ctx.withCancel();
  bool replayable = !request.bodyReader && idempotent(request.method);
  for (int attempt = 0;; ++attempt) {
    std::optional<Fd> fd;
    if (attempt == 0) fd = pool_->take(key);
    bool reused = fd.has_value();
    if (!reused) {
      std::optional<base::Clock::time_point> deadline;
      if (options_.dialTimeout.count() > 0) deadline = base::Clock::now() + options_.dialTimeout;
      auto dialled = options_.unixSocket.empty() ? dialTCP(host, port, deadline, reqCtx)
                                                 : dialUnix(options_.unixSocket, deadline, reqCtx);
      if (!dialled) return fail(requestError(summary, ctx, reqCtx, dialled.error()));
      fd = std::move(*dialled);
    }
    std::unique_ptr<StreamedResponse> response(
        new StreamedResponse(pool_, key, std::move(*fd), summary, ctx, reqCtx));
    auto st = response->start(request, *head, request.method == "HEAD", options_.headerTimeout);
    if (st) return response;
    // A parked connection the server closed just as it was taken fails
    // before any answer; the request is sent once more on a new one.
    if (reused && replayable && response->unanswered_ && !reqCtx.done()) continue;
    return fail(st.error());
  }
}

Result<ClientResponse> Client::send(const base::Context& ctx, const ClientRequest& request,
                                    size_t bodyLimit) const {
  auto response = open(ctx, request);
  if (!response) return fail(response.error());
  auto body = (*response)->readAll(bodyLimit);
  if (!body) return fail(body.error());
  return ClientResponse{(*response)->status(), (*response)->headers(), std::move(*body)};
}

Result<ClientResponse> Client::get(const base::Context& ctx, std::string url) const {
  return send(ctx, ClientRequest{.method = "GET", .url = std::move(url)});
}

Result<ClientResponse> Client::del(const base::Context& ctx, std::string url) const {
  return send(ctx, ClientRequest{.method = "DELETE", .url = std::move(url)});
}

}  // namespace morvane::http
