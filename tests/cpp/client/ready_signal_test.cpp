/*
 * Checks the counting wake-up that channels use: wait_past(seen, deadline) returns Moved as soon
 * as the count has gone past `seen`, and TimedOut at the deadline. A channel built with the signal
 * bumps the count only when a send finds its queue empty. A waiter reads the count before
 * draining, so a send made after the drain still wakes it.
 */
#include "client/ready_signal.h"

#include <gtest/gtest.h>

#include <thread>

#include "client/channel.h"
#include "fake_clock.h"

namespace tyrn::client {
namespace {

using testing::FakeClock;
using Waited = ReadySignal::Waited;

TEST(ReadySignal, AWaitPastACountThatAlreadyMovedEndsAtOnce) {
  FakeClock clock;
  ReadySignal signal;
  const auto seen = signal.count();
  signal.wake();
  EXPECT_EQ(signal.wait_past(seen, *Deadline::after(Duration{5, 0}, clock)), Waited::Moved);
  EXPECT_EQ(clock.elapsed(), std::chrono::nanoseconds::zero());
  // The count is now seen + 1, so a wait past that value has nothing to see and runs the full 5 s
  // on the fake clock.
  EXPECT_EQ(signal.wait_past(seen + 1, *Deadline::after(Duration{5, 0}, clock)), Waited::TimedOut);
  EXPECT_EQ(clock.elapsed(), std::chrono::seconds(5));
}

// The count goes 0 → 1 on the first send and stays at 1 on the second; it reaches 2 only when send
// 3 lands in the drained queue.
TEST(ReadySignal, OnlyAPacketLandingInTheEmptyQueueMovesTheCount) {
  auto signal = std::make_shared<ReadySignal>();
  auto [tx, rx] = channel<int>({.wakeup = signal});
  tx.send(1);
  tx.send(2);  // the queue was not empty: whoever drains it takes both
  EXPECT_EQ(signal->count(), 1u);
  const auto seen = signal->count();  // read before the read-out, as a waiter does
  EXPECT_EQ(rx.drain().size(), 2u);
  std::thread waiter([&] { EXPECT_EQ(signal->wait_past(seen, Deadline::never()), Waited::Moved); });
  tx.send(3);
  waiter.join();
  EXPECT_EQ(signal->count(), 2u);
}

}  // namespace
}  // namespace tyrn::client
