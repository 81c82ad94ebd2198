#include "http/connection.h"

#include <sys/socket.h>

#include <boost/asio/error.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <exception>

#include "base/log.h"
#include "http/exchange.h"
#include "http/request.h"
#include "http/response.h"

namespace morvane::http {

namespace beast = boost::beast;
namespace h = boost::beast::http;

Connection::Connection(Conn conn, uint64_t id, const Options& options, const Handler& handler,
                       PeerWatcher& watcher, ConnTable& table, const base::Context& serverCtx)
    : conn_(std::move(conn)), id_(id), options_(options), handler_(handler), watcher_(watcher),
      table_(table), serverCtx_(serverCtx), stream_(conn_.fd.get()) {}

void Connection::serve() {
  // The first request's header time counts from the accept, so a client
  // cannot hold a connection by sending nothing.
  auto headerDeadline = base::Clock::now() + options_.headerTimeout;
  bool first = true;
  for (;;) {
    if (buffer_.size() == 0) {
      auto wait = first ? headerDeadline : base::Clock::now() + options_.idleTimeout;
      if (!stream_.waitReadable(wait)) break;
    }
    if (!table_.setBusy(id_)) break;
    if (!first) headerDeadline = base::Clock::now() + options_.headerTimeout;
    first = false;
    bool again = serveOne(headerDeadline);
    if (hijacked_) return;  // the table already forgot it; the fd is not ours
    table_.setIdle(id_);
    if (!again) break;
  }
  table_.remove(id_);
}

bool Connection::serveOne(base::Clock::time_point headerDeadline) {
  Exchange::Parser parser;
  parser.header_limit(static_cast<std::uint32_t>(options_.maxHeaderBytes));
  parser.body_limit(boost::none);  // handlers choose their own limits
  boost::system::error_code ec;
  stream_.setReadDeadline(headerDeadline);
  h::read_header(stream_, buffer_, parser, ec);
  stream_.setReadDeadline(std::nullopt);
  if (ec == h::error::header_limit) {
    replyAndClose(431, "Request Header Fields Too Large");
    return false;
  }
  // Only a request the parser rejected is answered; a timeout, a client that
  // closed or a broken socket just ends the connection.
  bool rejected = ec && ec.category() == h::make_error_code(h::error::bad_method).category() &&
                  ec != h::error::end_of_stream && ec != h::error::partial_message;
  if (rejected) {
    replyAndClose(400, "Bad Request");
    return false;
  }
  if (ec) return false;
  auto& msg = parser.get();
  if (msg.version() != 10 && msg.version() != 11) {
    replyAndClose(505, "HTTP Version Not Supported");
    return false;
  }
  if (msg.version() == 11 && msg.find(h::field::host) == msg.end()) {
    replyAndClose(400, "Bad Request: missing required Host header");
    return false;
  }

  base::Context ctx = serverCtx_.withCancel();
  Exchange ex(conn_.fd, stream_, buffer_, parser, ctx);
  ex.head = msg.method() == h::verb::head;
  ex.http11 = msg.version() == 11;
  ex.keepAlive = msg.keep_alive();
  ex.expectContinue = ex.http11 && beast::iequals(msg[h::field::expect], "100-continue");
  ex.shuttingDown = [this] { return table_.shuttingDown(); };
  uint64_t ticket = 0;
  ex.onHijack = [this, &ticket] {
    watcher_.unwatch(ticket, conn_.fd.get());
    ticket = 0;
    table_.remove(id_);
    hijacked_ = true;
  };
  {
    Request r(ex, msg);
    if (!r.setTarget(std::string(msg.target()))) {
      replyAndClose(400, "Bad Request: malformed request target");
      return false;
    }
    r.method_ = std::string(msg.method_string());
    r.remoteAddr_ = conn_.remoteAddr;
    r.ctx_ = ctx;
    ResponseWriter w(ex);
    ticket = watcher_.watch(conn_.fd.get(), ctx);
    bool finished = runHandler(w, r, ex);
    if (ex.hijacked) {
      ctx.cancel();
      return false;
    }
    watcher_.unwatch(ticket, conn_.fd.get());
    if (finished) (void)w.finish();
    // Guards must go before the context ends, or ending it would cut a
    // connection that is about to serve its next request.
    ex.dropGuards();
  }
  ctx.cancel();  // work the handler left behind on the request's context ends
  if (ex.broken || !ex.drainBody()) {
    closeGently();
    return false;
  }
  return true;
}

bool Connection::runHandler(ResponseWriter& w, Request& r, Exchange& ex) {
  std::string what;
  try {
    handler_(w, r);
    return true;
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
    what = "unknown exception";
  }
  base::logf("http: handler for {} {} from {} failed: {}", r.method(), r.path(), r.remoteAddr(), what);
  if (ex.hijacked) return false;
  ex.broken = true;
  if (!w.discard()) return false;  // part of a response went out: cut it short
  textError(w, 500, "Internal Server Error");
  return true;
}

void Connection::replyAndClose(int status, std::string_view text) {
  std::string body = fmt::format("{} {}", status, text);
  std::string head = fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
      "Content-Length: {}\r\n\r\n",
      status, h::obsolete_reason(h::int_to_status(static_cast<unsigned>(status))), body.size());
  if (stream_.writeAll({head, body})) closeGently();
}

void Connection::closeGently() {
  ::shutdown(conn_.fd.get(), SHUT_WR);
  stream_.setReadDeadline(base::Clock::now() + std::chrono::milliseconds(500));
  char scratch[16 * 1024];
  size_t total = 0;
  boost::system::error_code ec;
  while (!ec && total < 1024 * 1024) total += stream_.read_some(boost::asio::buffer(scratch), ec);
}

}  // namespace morvane::http
