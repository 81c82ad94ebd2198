// The gate's account routes: setup and login, logout, the login state,
// password change, signing out the other sessions, and the diagnostics token.
// Password derivations run outside mu; `working` keeps them to one at a time
// and is cleared when the request that set it ends.
#include <fmt/format.h>

#include <ctime>

#include "auth/atomic_json.h"
#include "auth/cookie.h"
#include "auth/gate.h"
#include "auth/reply.h"
#include "http/request.h"
#include "http/response.h"

namespace morvane::auth {

namespace {

// Both limits are checked before any key derivation, so an oversized or too short password is
// refused at no cost; the maximum counts bytes, the minimum code points.
constexpr size_t kMaxPassword = 1024;
constexpr size_t kMinPassword = 12;  // code points
constexpr size_t kMaxUsername = 80;

struct LoginBody {
  std::string username;
  std::string password;
};

void decodeFields(JSONFields& f, LoginBody& b) {
  f.field("username", b.username);
  f.field("password", b.password);
}

struct PasswordBody {
  std::string currentPassword;
  std::string newPassword;
};

void decodeFields(JSONFields& f, PasswordBody& b) {
  f.field("currentPassword", b.currentPassword);
  f.field("newPassword", b.newPassword);
}

// The token route takes an empty object and nothing else.
struct EmptyBody {};
void decodeFields(JSONFields&, EmptyBody&) {}

// Unicode code points of valid UTF-8 text (the JSON reader admits no other).
size_t codePoints(std::string_view s) {
  size_t n = 0;
  // Counts every byte that is not a UTF-8 continuation byte (10xxxxxx): "é" is the bytes C3 A9, of
  // which only C3 counts, so "élevenchars" is 12 bytes but 11 code points.
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

std::string trimSpace(std::string_view s) {
  constexpr std::string_view space = " \t\n\v\f\r";
  // Only ASCII whitespace is trimmed: "  admin " becomes "admin", and a name of spaces alone
  // becomes "", which login then refuses as empty.
  size_t first = s.find_first_not_of(space);
  if (first == std::string_view::npos) return "";
  return std::string(s.substr(first, s.find_last_not_of(space) - first + 1));
}

std::string rfc3339(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  // gmtime_r gives UTC fields with tm_year counted from 1900 and tm_mon from 0, hence the
  // corrections; seconds are whole and the text always ends in Z.
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

void pleaseWait(http::ResponseWriter& w) {
  w.headers().set("Retry-After", "2");
  Error(w, 429, "Please wait a moment before trying again");
}

// The username is filled in only for an authenticated caller, so an anonymous status request does
// not reveal the administrator's name.
nlohmann::ordered_json loginState(bool enabled, bool setupRequired, bool authenticated, const std::string& username) {
  return {{"enabled", enabled},
          {"setupRequired", setupRequired},
          {"authenticated", authenticated},
          {"username", authenticated ? username : ""}};
}

}  // namespace

// Runs when the Derivation from claimDerivation goes out of scope, so every return after a
// successful claim, the early error replies included, frees the slot.
Gate::Derivation::~Derivation() {
  base::MutexLock lock(g->mu);
  g->working = false;
}

// Under mu, refuses while another derivation runs or the pause from delayAttempts lasts; otherwise
// marks the slot busy and copies user into account, so the caller derives from a snapshot outside
// the lock.
std::optional<Gate::Derivation> Gate::claimDerivation(Account& account) {
  base::MutexLock lock(mu);
  if (working || base::Clock::now() < nextAttempt) return std::nullopt;
  working = true;
  account = user;
  return std::optional<Derivation>(std::in_place, this);
}

// The pause is shared by all callers, not kept per user name: after one failed check even a
// correct login is refused with 429 until kRetryDelay has passed.
void Gate::delayAttempts() {
  base::MutexLock lock(mu);
  nextAttempt = base::Clock::now() + kRetryDelay;
}

void Gate::status(http::ResponseWriter& w, http::Request& r) {
  nlohmann::ordered_json state;
  if (!enabled()) {
    state = loginState(false, false, true, "");
  } else {
    auto key = sessionKey(r);
    base::MutexLock lock(mu);
    bool authenticated = key && sessions.find(*key, base::Clock::now());
    state = loginState(true, user.Username.empty(), authenticated, user.Username);
  }
  JSON(w, 200, state);
}

void Gate::login(http::ResponseWriter& w, http::Request& r, bool setup) {
  if (!enabled()) {
    Error(w, 409, "Login is disabled for this development instance");
    return;
  }
  LoginBody body;
  if (!Decode(w, r, body)) return;
  std::string username = trimSpace(body.username);
  // The username is measured in bytes after trimming; the code-point minimum applies only to
  // setup, so login refuses only oversized passwords before deriving.
  if (username.empty() || username.size() > kMaxUsername || body.password.size() > kMaxPassword ||
      (setup && codePoints(body.password) < kMinPassword)) {
    Error(w, 400, "Use a username and a password of at least 12 characters (maximum 1024 bytes)");
    return;
  }

  Account account;
  auto derivation = claimDerivation(account);
  if (!derivation) return pleaseWait(w);
  // Checked on the snapshot taken with the claim, so two concurrent setups cannot both pass: one
  // is refused while the other holds the claim.
  if (setup && !account.Username.empty()) return Error(w, 409, "An administrator already exists");
  if (!setup && account.Username.empty()) return Error(w, 409, "Create the administrator account first");

  // A new account gets a fresh salt from Token; a login reuses the stored salt so the right
  // password reproduces the stored key.
  if (setup) account = Account{.Username = username, .Salt = Token(), .Iterations = kIterations};
  auto key = deriveKey(body.password, account.Salt);
  if (!key) return Error(w, 500, "Could not verify credentials");
  if (setup) {
    account.Hash = encodeKey(*key);
    // The file is written before user changes, so a failed write leaves the gate without an
    // administrator and setup can be tried again.
    if (!writeAccount(file, account)) return Error(w, 500, "Could not save administrator account");
  } else {
    // Both checks run on every attempt, so a wrong user name costs the same
    // time as a wrong password. The stored hash was validated when read.
    bool match = sameKey(*key, *decodeKey(account.Hash));
    if (!match || username != account.Username) {
      delayAttempts();
      return Error(w, 401, "Incorrect username or password");
    }
  }

  // Only the token's digest goes into sessions; the plain token lives only in the cookie, and
  // logout digests it again to find the entry.
  std::string token = Token();
  auto now = base::Clock::now();
  {
    base::MutexLock lock(mu);
    user = account;  // setup takes effect at once
    sessions.add(tokenDigest(token), now + kSessionLifetime, now);
  }
  w.headers().insert("Set-Cookie", sessionCookie(token, kSessionLifetime, overTLS(r)));
  JSON(w, 200, loginState(true, false, true, account.Username));
}

void Gate::logout(http::ResponseWriter& w, http::Request& r) {
  if (auto token = requestCookie(r, kSessionCookie)) {
    base::MutexLock lock(mu);
    sessions.remove(tokenDigest(*token));
  }
  w.headers().insert("Set-Cookie", expiredSessionCookie(overTLS(r)));
  JSON(w, 200, nlohmann::ordered_json{{"ok", true}});
}

void Gate::changePassword(http::ResponseWriter& w, http::Request& r, const SessionKey& caller) {
  PasswordBody body;
  if (!Decode(w, r, body)) return;
  // Checked before the claim, so a weak new password is refused without deriving and without
  // setting the pause.
  if (body.currentPassword.size() > kMaxPassword || body.newPassword.size() > kMaxPassword ||
      codePoints(body.newPassword) < kMinPassword) {
    Error(w, 400, "Use a new password of at least 12 characters (maximum 1024 bytes)");
    return;
  }

  Account account;
  auto derivation = claimDerivation(account);
  if (!derivation) return pleaseWait(w);

  auto current = deriveKey(body.currentPassword, account.Salt);
  if (!current) return Error(w, 500, "Could not change password");
  if (!sameKey(*current, *decodeKey(account.Hash))) {
    delayAttempts();
    return Error(w, 403, "Current password is incorrect");
  }
  if (body.newPassword == body.currentPassword) return Error(w, 400, "Choose a different new password");
  account.Salt = Token();
  auto fresh = deriveKey(body.newPassword, account.Salt);
  if (!fresh) return Error(w, 500, "Could not change password");
  account.Hash = encodeKey(*fresh);

  int signedOut = 0;
  std::optional<std::pair<int, std::string_view>> refusal;
  {
    // The file is written under mu so that a logout of the caller racing
    // with this change either comes first (and nothing changes) or finds the
    // change complete.
    base::MutexLock lock(mu);
    auto now = base::Clock::now();
    // The caller's session is checked again because it can end during the derivation; then nothing
    // is written and the reply is 401.
    if (!sessions.find(caller, now)) {
      refusal = {401, "Sign in to Morvane"};
    } else if (!writeAccount(file, account)) {
      refusal = {500, "Could not save password"};
    } else {
      user = account;
      signedOut = sessions.removeOthers(caller, now);
    }
  }
  if (refusal) return Error(w, refusal->first, refusal->second);
  JSON(w, 200, nlohmann::ordered_json{{"signedOut", signedOut}});
}

void Gate::logoutOthers(http::ResponseWriter& w, const SessionKey& caller) {
  std::optional<int> signedOut;
  {
    base::MutexLock lock(mu);
    auto now = base::Clock::now();
    // The optional tells a missing or expired caller session (401) apart from a valid one with no
    // other sessions (signedOut 0).
    if (sessions.find(caller, now)) signedOut = sessions.removeOthers(caller, now);
  }
  if (!signedOut) return Error(w, 401, "Sign in to Morvane");
  JSON(w, 200, nlohmann::ordered_json{{"signedOut", *signedOut}});
}

void Gate::diagnosticsAccess(http::ResponseWriter& w, http::Request& r) {
  const auto now = std::chrono::system_clock::now();
  if (r.method() == "POST") {
    EmptyBody body;
    if (!Decode(w, r, body)) return;
    std::string token = Token();
    std::chrono::system_clock::time_point until;
    {
      base::MutexLock lock(mu);
      // Only one token is valid at a time: a POST overwrites the digest and expiry, so the earlier
      // token stops working, and the plain token appears only in this reply.
      diagnosticsHash = tokenDigest(token);
      diagnosticsUntil = until = now + kDiagnosticsLifetime;
    }
    JSON(w, 200, nlohmann::ordered_json{{"active", true}, {"expiresAt", rfc3339(until)}, {"token", token}});
  } else if (r.method() == "GET") {
    std::chrono::system_clock::time_point until;
    {
      base::MutexLock lock(mu);
      until = diagnosticsUntil;
    }
    nlohmann::ordered_json reply{{"active", now < until}};
    if (now < until) reply["expiresAt"] = rfc3339(until);
    JSON(w, 200, reply);
  } else if (r.method() == "DELETE") {
    {
      base::MutexLock lock(mu);
      // A default time point is the clock's epoch, so afterwards the GET branch finds now past it
      // and reports inactive.
      diagnosticsHash = {};
      diagnosticsUntil = {};
    }
    JSON(w, 200, nlohmann::ordered_json{{"active", false}});
  } else {
    w.headers().set("Allow", "GET, POST, DELETE");
    Error(w, 405, "Method not allowed");
  }
}

}  // namespace morvane::auth
