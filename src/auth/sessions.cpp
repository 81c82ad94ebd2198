/*
 * Keeps the session table. Each removal ends the session's context before erasing its entry, so
 * requests running under that context see the cancellation. add, find and removeOthers test expiry
 * lazily against the caller's now, while every context also ends by itself at its own deadline.
 */
#include "auth/sessions.h"

#include <openssl/sha.h>

#include <algorithm>

namespace morvane::auth {

SessionKey tokenDigest(std::string_view token) {
  SessionKey out{};
  SHA256(reinterpret_cast<const unsigned char*>(token.data()), token.size(), out.data());
  return out;
}

Sessions::~Sessions() {
  for (auto& [key, s] : sessions) s.ctx.cancel();
}

base::Context Sessions::add(const SessionKey& key, base::Clock::time_point until, base::Clock::time_point now) {
  // A session whose until equals now counts as expired, the same rule find applies.
  std::erase_if(sessions, [now](auto& entry) {
    if (entry.second.until > now) return false;
    entry.second.ctx.cancel();
    return true;
  });
  // Eviction only happens when the table is still full after the purge. The entry with the
  // earliest until is chosen, not the oldest one added.
  if (sessions.size() >= kMaxSessions) {
    auto first = std::min_element(sessions.begin(), sessions.end(),
                                  [](auto& a, auto& b) { return a.second.until < b.second.until; });
    first->second.ctx.cancel();
    sessions.erase(first);
  }
  base::Context ctx = base::Context::background().withDeadline(until);
  sessions.insert_or_assign(key, Session{ctx, until});
  return ctx;
}

std::optional<base::Context> Sessions::find(const SessionKey& key, base::Clock::time_point now) {
  auto it = sessions.find(key);
  if (it == sessions.end()) return std::nullopt;
  if (it->second.until <= now) {
    it->second.ctx.cancel();
    sessions.erase(it);
    return std::nullopt;
  }
  return it->second.ctx;
}

void Sessions::remove(const SessionKey& key) {
  auto it = sessions.find(key);
  if (it == sessions.end()) return;
  it->second.ctx.cancel();
  sessions.erase(it);
}

// keep is never touched, even if it has expired. Each other entry is counted before its context is
// cancelled.
int Sessions::removeOthers(const SessionKey& keep, base::Clock::time_point now) {
  int valid = 0;
  std::erase_if(sessions, [&](auto& entry) {
    if (entry.first == keep) return false;
    if (entry.second.until > now) ++valid;
    entry.second.ctx.cancel();
    return true;
  });
  return valid;
}

}  // namespace morvane::auth
