#include "http/reverse_proxy.h"

#include <fmt/format.h>

#include <boost/beast/core/string.hpp>
#include <set>
#include <vector>

#include "http/request.h"
#include "http/response.h"
#include "http/splice.h"

namespace morvane::http {

namespace h = boost::beast::http;

namespace {

constexpr size_t kPiece = 32 * 1024;

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The comma-separated tokens of every Connection header.
std::vector<std::string> connectionTokens(const h::fields& f) {
  std::vector<std::string> out;
  auto [first, last] = f.equal_range(h::field::connection);
  for (auto it = first; it != last; ++it) {
    std::string_view rest = it->value();
    while (!rest.empty()) {
      size_t comma = rest.find(',');
      std::string_view token = trim(rest.substr(0, comma));
      if (!token.empty()) out.emplace_back(token);
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
  }
  return out;
}

// The protocol asked for when the message is an upgrade; "" otherwise.
std::string upgradeOf(const h::fields& f) {
  for (const std::string& token : connectionTokens(f)) {
    if (boost::beast::iequals(token, "upgrade")) return std::string(trim(f[h::field::upgrade]));
  }
  return "";
}

// Removes what describes the connection to this hop rather than the message.
void removeHopHeaders(h::fields& f) {
  for (const std::string& token : connectionTokens(f)) f.erase(token);
  for (std::string_view name : {"Connection", "Keep-Alive", "TE", "Trailer", "Transfer-Encoding", "Upgrade"}) {
    f.erase(name);
  }
  std::set<std::string> proxy;
  for (const auto& field : f) {
    std::string_view name = field.name_string();
    if (name.size() >= 6 && boost::beast::iequals(name.substr(0, 6), "proxy-")) proxy.emplace(name);
  }
  for (const std::string& name : proxy) f.erase(name);
}

bool hasBody(const h::fields& f) {
  auto length = f.find(h::field::content_length);
  if (length != f.end()) return length->value() != "0";
  return f.find(h::field::transfer_encoding) != f.end();
}

// Ends the client's connection at once. The response writer would otherwise
// close a chunked body properly after a failed upstream, and the client would
// take a truncated response for a whole one.
void cutClient(Request& r) {
  base::Context cut = r.context().withCancel();
  r.setContext(cut);
  cut.cancel();
}

}  // namespace

ReverseProxy::ReverseProxy(ReverseProxyOptions options)
    : options_(std::move(options)),
      base_(options_.network == "unix" ? std::string("http://localhost") : "http://" + options_.address),
      client_(ClientOptions{.unixSocket = options_.network == "unix" ? options_.address : "",
                            .dialTimeout = options_.dialTimeout,
                            .headerTimeout = options_.headerTimeout}) {}

void ReverseProxy::serve(ResponseWriter& w, Request& r, std::string_view target,
                         std::optional<std::string> body) const {
  ClientRequest out;
  out.method = r.method();
  out.url = base_ + std::string(target);
  out.headers = r.headers();
  std::string upgradeTo = upgradeOf(out.headers);
  removeHopHeaders(out.headers);
  if (!upgradeTo.empty()) {
    out.headers.set(h::field::connection, "Upgrade");
    out.headers.set(h::field::upgrade, upgradeTo);
  }
  if (body) {
    out.body = std::move(*body);
  } else if (hasBody(r.headers())) {
    out.bodyReader = [&r](char* buf, size_t size) { return r.readSome(buf, size); };
  }
  if (options_.rewrite) options_.rewrite(out, r);

  auto upstream = client_.open(r.context(), out);
  if (!upstream) return fail(w, r, upstream.error());
  ProxyResponse answer{(*upstream)->status(), (*upstream)->headers()};
  bool switching = answer.status == 101;
  std::string switchedTo = upgradeOf(answer.headers);
  removeHopHeaders(answer.headers);
  if (switching) {
    if (upgradeTo.empty() || !boost::beast::iequals(switchedTo, upgradeTo)) {
      return fail(w, r,
                  Error(fmt::format("upstream switched to protocol \"{}\" when \"{}\" was asked for", switchedTo,
                                    upgradeTo)));
    }
    answer.headers.set(h::field::connection, "Upgrade");
    answer.headers.set(h::field::upgrade, switchedTo);
  }
  if (options_.modifyResponse) {
    if (auto st = options_.modifyResponse(answer); !st) return fail(w, r, st.error());
  }
  if (switching) return upgrade(w, r, **upstream, answer);
  stream(w, r, **upstream, answer);
}

void ReverseProxy::fail(ResponseWriter& w, Request& r, const Error& err) const {
  if (r.context().done()) return;  // nobody left to answer
  if (options_.onError) {
    options_.onError(w, r, err);
  } else {
    textError(w, 502, "Bad Gateway");
  }
}

void ReverseProxy::stream(ResponseWriter& w, Request& r, StreamedResponse& upstream,
                          const ProxyResponse& answer) const {
  // The upstream's headers replace any of the same name set before.
  for (const auto& f : answer.headers) w.headers().erase(f.name_string());
  for (const auto& f : answer.headers) w.headers().insert(f.name_string(), f.value());
  w.writeHeader(answer.status);
  // Each piece goes out as soon as it came in: live video must not wait in
  // a buffer here.
  std::string buf(kPiece, '\0');
  for (;;) {
    auto n = upstream.read(buf.data(), buf.size());
    if (!n) return cutClient(r);
    if (*n == 0) return;  // the server ends the response
    // A failed write has already ended the request's context.
    if (!w.write(std::string_view(buf.data(), *n)) || !w.flush()) return;
  }
}

void ReverseProxy::upgrade(ResponseWriter& w, Request& r, StreamedResponse& upstream,
                           const ProxyResponse& answer) const {
  auto up = upstream.detach();
  if (!up) return fail(w, r, up.error());
  auto client = w.hijack();
  if (!client) return;  // cannot happen before a byte was written; both sockets close here
  std::string head = "HTTP/1.1 101 Switching Protocols\r\n";
  for (const auto& f : answer.headers) {
    std::string_view value = f.value();
    if (value.find_first_of("\r\n") != std::string_view::npos) continue;
    head += fmt::format("{}: {}\r\n", std::string_view(f.name_string()), value);
  }
  head += "\r\n";
  // Bytes either side sent right behind its header are already read; they go
  // first.
  if (!SocketStream(client->fd.get()).writeAll({head, up->buffered})) return;
  if (!SocketStream(up->fd.get()).writeAll({client->buffered})) return;
  splice(r.context(), client->fd.get(), up->fd.get());
}

}  // namespace morvane::http
