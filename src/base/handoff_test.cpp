#include "base/handoff.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace morvane::base {
namespace {

using namespace std::chrono_literals;

TEST(Handoff, SendReturnsWhenTakenAndEveryValueArrivesOnce) {
  Handoff<int> h;
  Context ctx = Context::background().withCancel();
  std::vector<std::thread> senders;
  std::atomic<int> delivered{0};
  for (int i = 1; i <= 4; ++i) {
    senders.emplace_back([&, i] {
      if (h.send(ctx, i)) delivered++;
    });
  }
  int sum = 0;
  for (int i = 0; i < 4; ++i) sum += h.receive(ctx).value();
  for (auto& t : senders) t.join();
  EXPECT_EQ(sum, 10);
  EXPECT_EQ(delivered.load(), 4);
}

TEST(Handoff, EndedContextsWithdrawOffersAndStopReceivers) {
  Handoff<int> h;
  Context gone = Context::background().withTimeout(20ms);
  EXPECT_FALSE(h.send(gone, 1));  // nobody received: not delivered
  Context ctx = Context::background().withTimeout(20ms);
  EXPECT_FALSE(h.receive(ctx).has_value());  // the withdrawn offer is not seen

  // A later offer is still received after a withdrawn one.
  Context live = Context::background().withCancel();
  std::thread sender([&] { EXPECT_TRUE(h.send(live, 7)); });
  EXPECT_EQ(h.receive(live).value(), 7);
  sender.join();
}

}  // namespace
}  // namespace morvane::base
