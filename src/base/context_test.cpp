/*
 * Checks that cancellation reaches descendants but not ancestors or siblings, that a deadline
 * reason reaches children, what wait returns, and that OnCancel runs once and not after it is
 * destroyed.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace morvane::base {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelReachesDescendantsNotAncestors) {
  Context root = Context::background().withCancel();
  Context child = root.withCancel();
  Context grandchild = child.withTimeout(1h);
  Context sibling = root.withCancel();

  child.cancel();
  EXPECT_TRUE(child.done());
  EXPECT_TRUE(grandchild.done());
  EXPECT_TRUE(grandchild.err().error().is(ErrorKind::Cancelled));
  EXPECT_FALSE(root.done());
  EXPECT_FALSE(sibling.done());
  // err() on a running context is an OK Status, so has_value() is true.
  EXPECT_TRUE(root.err().has_value());
}

TEST(Context, DeadlineEndsContextAndChildrenWithDeadlineError) {
  Context ctx = Context::background().withTimeout(50ms);
  // The child has no timer of its own; it ends through its parent's link and takes the parent's
  // reason, kDeadline.
  Context child = ctx.withCancel();
  child.waitDone();
  EXPECT_TRUE(ctx.done());
  EXPECT_EQ(ctx.err().error().message(), "context deadline exceeded");
  EXPECT_TRUE(child.err().error().is(ErrorKind::DeadlineExceeded));
  // A child's own later deadline never outlives its parent's.
  Context parent = Context::background().withTimeout(1h);
  // 2h is later than the parent's 1h, so derive keeps the 1h deadline.
  EXPECT_EQ(parent.withTimeout(2h).deadline(), parent.deadline());
}

TEST(Context, WaitReportsWhetherTheDurationElapsed) {
  Context ctx = Context::background().withCancel();
  EXPECT_TRUE(ctx.wait(10ms));
  std::thread canceller([&] {
    std::this_thread::sleep_for(30ms);
    ctx.cancel();
  });
  auto start = Clock::now();
  EXPECT_FALSE(ctx.wait(10s));
  EXPECT_LT(Clock::now() - start, 5s);
  canceller.join();
  EXPECT_FALSE(ctx.wait(10s));  // already done: returns at once
}

TEST(Context, OnCancelRunsOnceAndNotAfterUnregistering) {
  Context ctx = Context::background().withCancel();
  std::atomic<int> calls{0};
  { OnCancel gone(ctx, [&] { calls += 100; }); }
  OnCancel cb(ctx, [&] { calls++; });
  ctx.cancel();
  ctx.cancel();
  EXPECT_EQ(calls.load(), 1);
  // A stop_callback on a token that has already stopped runs inside its constructor.
  OnCancel late(ctx, [&] { calls++; });  // already done: runs at once
  EXPECT_EQ(calls.load(), 2);
}

}  // namespace
}  // namespace morvane::base
