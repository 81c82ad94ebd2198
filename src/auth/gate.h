// Gate: the authentication gate in front of one server's router: the single
// administrator account and its file, login sessions, the pause after a
// failed password, the same-origin rule, the files open without login, and
// the short-lived diagnostics token. Safe for concurrent use. Opened once by
// the server that owns it (the recorder's Service::New, the NAS service) and
// wrapped around that server's handler with WrapWithDiagnostics.
//
// Lock rule: mu is held only for short map and field updates, never during a
// password derivation; `working` lets one derivation run at a time, so a
// flood of login attempts costs one derivation at a time.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "auth/account.h"
#include "auth/sessions.h"
#include "base/context.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/slots.h"
#include "http/handler.h"

namespace morvane::auth {

class Gate {
 public:
  static constexpr std::chrono::seconds kSessionLifetime{604800};  // 7 days
  static constexpr std::chrono::hours kDiagnosticsLifetime{24};
  static constexpr std::chrono::seconds kRetryDelay{2};

  // Opens the gate on the administrator file at path. An empty path disables
  // login (every request passes); a missing file means setup is required; an
  // unreadable or invalid file is an error, which fails the owner's start.
  static Result<std::unique_ptr<Gate>> Open(const std::string& path);
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;

  // The wrapper: answers the account routes, enforces same-origin requests
  // and the login wall, serves the diagnostics token route and the two
  // diagnostics documents through `diagnostics` (none: no diagnostics
  // routes), and passes everything else to next, bound to the caller's
  // session when login is on. The handler refers to this gate, which must
  // outlive it.
  http::Handler WrapWithDiagnostics(http::Handler diagnostics, http::Handler next);

 private:
  explicit Gate(std::string file) : file(std::move(file)) {}

  bool enabled() const { return !file.empty(); }
  void serve(http::ResponseWriter& w, http::Request& r, const http::Handler& diagnostics,
             const http::Handler& next) EXCLUDES(mu);

  // The account routes (gate_routes.cpp).
  void login(http::ResponseWriter& w, http::Request& r, bool setup) EXCLUDES(mu);
  void logout(http::ResponseWriter& w, http::Request& r) EXCLUDES(mu);
  void status(http::ResponseWriter& w, http::Request& r) EXCLUDES(mu);
  void changePassword(http::ResponseWriter& w, http::Request& r, const SessionKey& caller) EXCLUDES(mu);
  void logoutOthers(http::ResponseWriter& w, const SessionKey& caller) EXCLUDES(mu);
  void diagnosticsAccess(http::ResponseWriter& w, http::Request& r) EXCLUDES(mu);
  // Proof of running the one password derivation allowed at a time;
  // clears `working` when the request that claimed it ends, whatever the
  // outcome.
  class Derivation {
   public:
    explicit Derivation(Gate* g) : g(g) {}
    ~Derivation();
    Derivation(const Derivation&) = delete;
    Derivation& operator=(const Derivation&) = delete;

   private:
    Gate* g;
  };
  // Claims the derivation and copies the account, unless one is running or
  // the pause after a failed password check has not passed. While it is
  // held nobody else changes the account.
  std::optional<Derivation> claimDerivation(Account& account) EXCLUDES(mu);
  // After a failed password check: the next attempt, anybody's, waits.
  void delayAttempts() EXCLUDES(mu);

  // The diagnostics token and the two-slot limit (gate.cpp).
  bool validDiagnostics(const http::Request& r) EXCLUDES(mu);
  void serveDiagnostics(http::ResponseWriter& w, http::Request& r, const http::Handler& diagnostics);

  // The context of the session with this key; nothing without a valid one.
  std::optional<base::Context> sessionContext(const std::optional<SessionKey>& key) EXCLUDES(mu);

  const std::string file;  // the administrator file; empty: login disabled

  base::Mutex mu;
  Account user GUARDED_BY(mu);  // empty Username: setup required
  Sessions sessions GUARDED_BY(mu);
  bool working GUARDED_BY(mu) = false;  // a derivation is running
  base::Clock::time_point nextAttempt GUARDED_BY(mu){};
  Key diagnosticsHash GUARDED_BY(mu){};  // all zero: no token
  std::chrono::system_clock::time_point diagnosticsUntil GUARDED_BY(mu){};

  base::Slots diagnosticsSlots{2};
};

// The key under which the request's session is kept: the digest of the
// first session cookie when it is 64 characters long; nothing otherwise.
std::optional<SessionKey> sessionKey(const http::Request& r);

// Whether the request arrived over TLS, which decides the Secure cookie flag
// and the scheme an Origin must carry.
bool overTLS(const http::Request& r);

}  // namespace morvane::auth
