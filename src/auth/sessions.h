// Sessions: the login sessions of one gate, kept in memory only and keyed by
// the SHA-256 digest of the session token, so the tokens themselves are never
// stored. Each session has a context that ends at its expiry or when the
// session is removed; requests of the session run under it. Not thread-safe;
// the gate serialises under its mutex.
#pragma once

#include <map>
#include <optional>
#include <string_view>

#include "auth/account.h"
#include "base/context.h"

namespace morvane::auth {

using SessionKey = Key;

// The SHA-256 digest of a token.
SessionKey tokenDigest(std::string_view token);

class Sessions {
 public:
  static constexpr size_t kMaxSessions = 32;

  Sessions() = default;
  Sessions(const Sessions&) = delete;
  Sessions& operator=(const Sessions&) = delete;
  // Ends every session, so no request outlives the gate's bookkeeping.
  ~Sessions();

  // Adds a session that expires at until. Expired sessions are removed first;
  // when kMaxSessions remain, the one that expires first is removed too.
  // Returns the new session's context.
  base::Context add(const SessionKey& key, base::Clock::time_point until, base::Clock::time_point now);

  // The context of the session, while it has not expired at now. An expired
  // session found here is ended and removed.
  std::optional<base::Context> find(const SessionKey& key, base::Clock::time_point now);

  // Ends and removes the session, if there is one.
  void remove(const SessionKey& key);

  // Ends and removes every session except keep, expired ones included.
  // Returns how many of them had not expired at now.
  int removeOthers(const SessionKey& keep, base::Clock::time_point now);

  size_t size() const { return sessions.size(); }

 private:
  struct Session {
    base::Context ctx;  // ends at until, or earlier when the session is removed
    base::Clock::time_point until;
  };

  std::map<SessionKey, Session> sessions;
};

}  // namespace morvane::auth
