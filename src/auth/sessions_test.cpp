/*
 * Checks the cap, lazy expiry and removal of sessions by passing fixed now values. Only the last
 * test depends on real time; it waits up to 10 s for the deadline timer.
 */
#include "auth/sessions.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace morvane::auth {
namespace {

using namespace std::chrono_literals;

SessionKey key(int n) { return tokenDigest("token-" + std::to_string(n)); }

TEST(Sessions, TheSessionPastTheCapReplacesTheOneThatExpiresFirst) {
  Sessions s;
  const auto now = base::Clock::now();
  std::vector<base::Context> ctxs;
  // Session 5 expires first although it was added later than 0 to 4.
  for (int i = 0; i < 32; ++i) ctxs.push_back(s.add(key(i), now + (i == 5 ? 1h : 24h + i * 1min), now));
  ASSERT_EQ(s.size(), 32u);
  s.add(key(32), now + 24h, now);
  EXPECT_EQ(s.size(), 32u);
  EXPECT_FALSE(s.find(key(5), now));
  EXPECT_TRUE(ctxs[5].done()) << "the dropped session's requests end";
  for (int i : {0, 4, 6, 31, 32}) EXPECT_TRUE(s.find(key(i), now)) << i;
  EXPECT_FALSE(ctxs[0].done());
}

TEST(Sessions, ExpiredSessionsAreEndedWhenFoundOrWhenSpaceIsMade) {
  Sessions s;
  const auto now = base::Clock::now();
  base::Context a = s.add(key(1), now + 1h, now);
  base::Context b = s.add(key(2), now + 2h, now);
  // At exactly now+1h, until <= now holds, so find ends the session and removes it.
  EXPECT_FALSE(s.find(key(1), now + 1h)) << "a session is over at its expiry";
  EXPECT_TRUE(a.done());
  EXPECT_EQ(s.size(), 1u);

  // At now+3h, key 2 (until now+2h) is purged before key 3 goes in, so the size stays 1.
  s.add(key(3), now + 5h, now + 3h);
  EXPECT_TRUE(b.done()) << "adding removes expired sessions";
  EXPECT_EQ(s.size(), 1u);
}

TEST(Sessions, RemovingOthersCountsOnlyThoseStillValid) {
  Sessions s;
  const auto now = base::Clock::now();
  base::Context mine = s.add(key(0), now + 3h, now);
  base::Context valid = s.add(key(1), now + 3h, now);
  base::Context expired = s.add(key(2), now + 1h, now);
  // At now+2h, key 1 (3h) is still valid and counted; key 2 (1h) has expired and is not counted.
  // Both are ended.
  EXPECT_EQ(s.removeOthers(key(0), now + 2h), 1);
  EXPECT_TRUE(valid.done());
  EXPECT_TRUE(expired.done());
  EXPECT_FALSE(mine.done());
  EXPECT_EQ(s.size(), 1u);

  s.remove(key(0));
  EXPECT_TRUE(mine.done());
  EXPECT_EQ(s.size(), 0u);
}

TEST(Sessions, ContextEndsAtItsExpiry) {
  Sessions s;
  const auto now = base::Clock::now();
  base::Context ctx = s.add(key(1), now + 50ms, now);
  // Polls every 10 ms with a 10 s bound, so a timer that never fires fails the test instead of
  // hanging it.
  for (auto limit = now + 10s; !ctx.done() && base::Clock::now() < limit;) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(ctx.done());
  EXPECT_TRUE(ctx.err().error().is(ErrorKind::DeadlineExceeded));
}

}  // namespace
}  // namespace morvane::auth
