#include "base/task_group.h"

#include <gtest/gtest.h>

#include <atomic>

#include "base/context.h"

namespace morvane::base {
namespace {

TEST(TaskGroup, WaitReturnsOnlyAfterEveryTaskEnded) {
  Context ctx = Context::background().withCancel();
  TaskGroup group;
  std::atomic<int> ended{0};
  for (int i = 0; i < 8; ++i) {
    group.go([&] {
      ctx.waitDone();
      ended++;
    });
  }
  // Short tasks started meanwhile are reaped as new ones start.
  for (int i = 0; i < 50; ++i) group.go([&] { ended++; });
  ctx.cancel();
  group.wait();
  EXPECT_EQ(ended.load(), 58);
  EXPECT_EQ(group.running(), 0);
}

}  // namespace
}  // namespace morvane::base
