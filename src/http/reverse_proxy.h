// ReverseProxy: forwards a request the server received to one upstream HTTP
// server (TCP or unix socket) and streams the answer back piece by piece as
// it arrives, passing websocket upgrades through. Safe for concurrent use
// once built. Used by the recorder's stream relay route and by the NAS front,
// which forwards to the recorder.
//
// Hop-by-hop headers (Connection and the headers it names, Keep-Alive,
// Proxy-*, TE, Trailer, Transfer-Encoding, Upgrade) are dropped both ways,
// except Connection and Upgrade of an upgrade. Everything ends when the
// request's context ends: the client going away, the server stopping, or a
// context the caller bound to the request.
#pragma once

#include <boost/beast/http/fields.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "http/client.h"

namespace morvane::http {

class Request;
class ResponseWriter;

// The upstream's answer before any of it is written to the client.
struct ProxyResponse {
  int status = 0;
  boost::beast::http::fields headers;
};

struct ReverseProxyOptions {
  // "tcp" with address "host:port", or "unix" with address a socket path.
  std::string network = "tcp";
  std::string address;
  std::chrono::milliseconds dialTimeout{5000};
  // Time for the upstream's response header; the body has no limit.
  std::chrono::milliseconds headerTimeout{60000};

  // Edits the request before it goes up: headers (the client's, less the
  // hop-by-hop ones), method, body.
  std::function<void(ClientRequest&, const Request&)> rewrite;
  // Sees and may change the upstream's answer before it is written. An error
  // is handled like an upstream failure.
  std::function<Status(ProxyResponse&)> modifyResponse;
  // Answers the client when the upstream could not be reached or failed
  // before anything was written; not called once the request's context has
  // ended. Default: 502 "Bad Gateway".
  std::function<void(ResponseWriter&, Request&, const Error&)> onError;
};

class ReverseProxy {
 public:
  explicit ReverseProxy(ReverseProxyOptions options);
  ReverseProxy(const ReverseProxy&) = delete;
  ReverseProxy& operator=(const ReverseProxy&) = delete;

  // Forwards r with target, the upstream path and query, percent-encoded
  // ("/api/ws?src=cam1"). The body goes up as the client sends it, unless
  // body replaces it. Returns when the response, or the upgraded connection,
  // has ended. A failure after the response began cuts the client's
  // connection, so the client sees an incomplete response rather than a
  // short one.
  void serve(ResponseWriter& w, Request& r, std::string_view target,
             std::optional<std::string> body = std::nullopt) const;

 private:
  void fail(ResponseWriter& w, Request& r, const Error& err) const;
  void stream(ResponseWriter& w, Request& r, StreamedResponse& upstream, const ProxyResponse& answer) const;
  void upgrade(ResponseWriter& w, Request& r, StreamedResponse& upstream, const ProxyResponse& answer) const;

  const ReverseProxyOptions options_;
  const std::string base_;  // "http://authority", which the target completes
  const Client client_;
};

}  // namespace morvane::http
