// The gate's wrapper: the order in which every request is checked, the
// session lookup, and the diagnostics token with its two-slot limit. The
// account routes themselves are in gate_routes.cpp.
#include "auth/gate.h"

#include <array>
#include <boost/url/parse.hpp>
#include <string_view>

#include "auth/cookie.h"
#include "auth/reply.h"
#include "http/request.h"
#include "http/response.h"

namespace morvane::auth {

namespace {

constexpr std::string_view kBearer = "Bearer ";

// GET or HEAD of these paths needs no session: the sign-in page and what it
// loads, and the health check.
constexpr std::array<std::string_view, 8> kPublicFiles = {
    "/", "/app.js", "/app.css", "/healthz", "/terms.html", "/morvane.svg", "/app.js.LEGAL.txt", "/third-party.html",
};

bool isPublicFile(const http::Request& r) {
  if (r.method() != "GET" && r.method() != "HEAD") return false;
  for (std::string_view p : kPublicFiles) {
    if (r.path() == p) return true;
  }
  return false;
}

bool isDiagnosticsRequest(const http::Request& r) {
  return r.method() == "GET" && (r.path() == "/api/diagnostics/status" || r.path() == "/api/diagnostics/logs");
}

// An Origin header, when present, must name this very server: the scheme of
// the connection and the Host header's text, port included.
bool sameOrigin(const http::Request& r) {
  auto it = r.headers().find("Origin");
  if (it == r.headers().end()) return true;
  auto origin = boost::urls::parse_uri(it->value());
  if (!origin) return false;
  auto scheme = overTLS(r) ? boost::urls::scheme::https : boost::urls::scheme::http;
  return origin->scheme_id() == scheme && origin->encoded_host_and_port() == r.header("Host");
}

}  // namespace

// Neither server has a TLS listener yet: the recorder serves plain HTTP on
// loopback or a unix socket. A TLS front must let its requests say so here.
bool overTLS(const http::Request&) { return false; }

std::optional<SessionKey> sessionKey(const http::Request& r) {
  auto token = requestCookie(r, kSessionCookie);
  if (!token || token->size() != 64) return std::nullopt;
  return tokenDigest(*token);
}

Result<std::unique_ptr<Gate>> Gate::Open(const std::string& path) {
  std::unique_ptr<Gate> g(new Gate(path));
  if (path.empty()) return g;
  auto account = readAccount(path);
  if (!account) return fail(account.error());
  if (*account) {
    base::MutexLock lock(g->mu);
    g->user = **account;
  }
  return g;
}

http::Handler Gate::WrapWithDiagnostics(http::Handler diagnostics, http::Handler next) {
  return [this, diagnostics = std::move(diagnostics), next = std::move(next)](http::ResponseWriter& w,
                                                                               http::Request& r) {
    serve(w, r, diagnostics, next);
  };
}

void Gate::serve(http::ResponseWriter& w, http::Request& r, const http::Handler& diagnostics,
                 const http::Handler& next) {
  w.headers().set("X-Content-Type-Options", "nosniff");
  w.headers().set("Referrer-Policy", "no-referrer");
  w.headers().set("X-Frame-Options", "DENY");
  if (!sameOrigin(r)) {
    Error(w, 403, "Cross-origin requests are not allowed");
    return;
  }
  if (r.header("Sec-Fetch-Site") == "cross-site") {
    Error(w, 403, "Cross-site requests are not allowed");
    return;
  }
  // A request that presents a token is judged by the token alone, never by
  // a cookie it also carries.
  if (!r.header("Authorization").empty()) {
    if (diagnostics && isDiagnosticsRequest(r) && validDiagnostics(r)) {
      serveDiagnostics(w, r, diagnostics);
    } else {
      Error(w, 401, "Invalid, expired or out-of-scope diagnostics token");
    }
    return;
  }

  const std::string& path = r.path();
  if (r.method() == "POST" && path == "/api/auth/login") return login(w, r, false);
  if (r.method() == "POST" && path == "/api/auth/setup") return login(w, r, true);
  if (r.method() == "POST" && path == "/api/auth/logout") return logout(w, r);
  if (r.method() == "GET" && path == "/api/auth/status") return status(w, r);
  if (isPublicFile(r)) return next(w, r);

  std::optional<SessionKey> key;
  if (enabled()) {
    key = sessionKey(r);
    auto session = sessionContext(key);
    if (!session) {
      Error(w, 401, "Sign in to Morvane");
      return;
    }
    // A logout or password change elsewhere now cuts this request off, so
    // live video and downloads of an ended session stop at once.
    r.bindContext(*session);
  }

  if (path == "/api/auth/password" || path == "/api/auth/logout-others") {
    if (!enabled() || r.method() != "POST") return http::notFound(w);
    if (path == "/api/auth/password") return changePassword(w, r, *key);
    return logoutOthers(w, *key);
  }
  if (diagnostics) {
    if (path == "/api/development/access") return diagnosticsAccess(w, r);
    if (isDiagnosticsRequest(r)) return serveDiagnostics(w, r, diagnostics);
  }
  next(w, r);
}

std::optional<base::Context> Gate::sessionContext(const std::optional<SessionKey>& key) {
  if (!key) return std::nullopt;
  base::MutexLock lock(mu);
  return sessions.find(*key, base::Clock::now());
}

bool Gate::validDiagnostics(const http::Request& r) {
  std::string header = r.header("Authorization");
  if (header.size() != kBearer.size() + 64 || !header.starts_with(kBearer)) return false;
  Key digest = tokenDigest(std::string_view(header).substr(kBearer.size()));
  base::MutexLock lock(mu);
  if (std::chrono::system_clock::now() >= diagnosticsUntil) return false;
  return sameKey(digest, diagnosticsHash);
}

void Gate::serveDiagnostics(http::ResponseWriter& w, http::Request& r, const http::Handler& diagnostics) {
  auto slot = diagnosticsSlots.tryTake();
  if (!slot) {
    w.headers().set("Retry-After", "2");
    Error(w, 429, "Diagnostics are busy; retry shortly");
    return;
  }
  diagnostics(w, r);
}

}  // namespace morvane::auth
