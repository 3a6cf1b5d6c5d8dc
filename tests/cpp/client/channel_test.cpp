/*
 * Exercises the channel: a queue fed by any number of copyable Sender ends and read by one
 * Receiver, with values kept in send order. The tests cover when the receiver sees Empty,
 * Disconnected, Closed, Timeout or Interrupted, and how deadlines are measured on a FakeClock so
 * that timed waits can be checked to the millisecond. They also cover the optional wakeup hook and
 * the length limit, bulk moves that must lose nothing when a move throws, and waits that ask the
 * thread's Interrupt, installed by an InterruptScope, whether to stop.
 */
#include "client/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "client/interrupt.h"
#include "eventually.h"
#include "fake_clock.h"

namespace tyrn::client {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::FakeClock;
using testing::seconds_since;
using testing::WallClock;

// Sends `value` on `tx` once the receiver is waiting for it, so that it is the send that
// ends the wait.
template <class T>
std::thread send_to_a_waiting_receiver(Sender<T> tx, T value) {
  // Sending only after receiver_waiting() makes the send the event that ends the receiver's wait,
  // instead of a value that is already queued when the wait begins.
  return std::thread([tx = std::move(tx), value = std::move(value)]() mutable {
    EXPECT_TRUE(eventually([&] { return tx.receiver_waiting(); }));
    tx.send(std::move(value));
  });
}

TEST(Channel, ValuesArriveInSendOrderAcrossSenderCopies) {
  auto [tx, rx] = channel<int>();
  Sender<int> copy = tx;
  ASSERT_TRUE(tx.send(1));
  ASSERT_TRUE(copy.send(2));
  ASSERT_TRUE(tx.send(3));
  EXPECT_EQ(rx.try_recv().value(), 1);
  EXPECT_EQ(rx.drain(), (std::vector<int>{2, 3}));
  EXPECT_EQ(rx.try_recv().error(), RecvError::Empty);
}

// The first copy is destroyed while tx lives on, so the receiver sees Empty rather than
// Disconnected until the last sender goes and its queued value has been taken.
TEST(Channel, ReceiverSeesDisconnectOnlyAfterLastSenderAndQueueAreGone) {
  auto [tx, rx] = channel<std::string>();
  {
    Sender<std::string> copy = tx;
    copy.send("from copy");
  }
  EXPECT_EQ(rx.try_recv().value(), "from copy");
  EXPECT_EQ(rx.try_recv().error(), RecvError::Empty) << "one sender is still alive";

  tx.send("last words");
  { auto dropped = std::move(tx); }
  EXPECT_EQ(rx.try_recv().value(), "last words") << "queued values outlive the senders";
  EXPECT_EQ(rx.try_recv().error(), RecvError::Disconnected);
  EXPECT_EQ(rx.recv().error(), RecvError::Disconnected);
}

TEST(Channel, SendFailsOnceTheReceiverIsGone) {
  auto [tx, rx] = channel<int>();
  EXPECT_TRUE(tx.send(1));
  { auto dropped = std::move(rx); }
  EXPECT_FALSE(tx.send(2));
  EXPECT_FALSE(Sender<int>().send(3)) << "an end without a channel never delivers";
}

// The assignment drops tx's only reference to the first channel. Its receiver then sees
// Disconnected, and tx sends into the second channel.
TEST(Channel, AssigningASenderReleasesTheOldChannel) {
  auto [tx, rx] = channel<int>();
  auto [other_tx, other_rx] = channel<int>();
  tx = other_tx;
  EXPECT_EQ(rx.try_recv().error(), RecvError::Disconnected);
  tx.send(7);
  EXPECT_EQ(other_rx.try_recv().value(), 7);
}

TEST(Channel, RecvWakesForAValueFromAnotherThread) {
  auto [tx, rx] = channel<int>();
  std::thread sender = send_to_a_waiting_receiver(tx, 42);
  EXPECT_EQ(rx.recv().value(), 42);
  sender.join();
}

// The dropper destroys the last sender once the receiver is blocked. Finishing well under the 5 s
// deadline shows the drop woke the wait.
TEST(Channel, BlockedReceiverWakesWhenTheLastSenderGoes) {
  auto [tx, rx] = channel<int>();
  std::thread dropper([tx = std::move(tx)]() mutable {
    EXPECT_TRUE(eventually([&] { return tx.receiver_waiting(); }));
    auto gone = std::move(tx);
  });
  auto deadline = Deadline::after(Duration{5, 0});
  const auto start = WallClock::now();
  EXPECT_EQ(rx.recv_until(*deadline).error(), RecvError::Disconnected);
  EXPECT_LT(seconds_since(start), 4.0) << "the drop, not the deadline, ended the wait";
  dropper.join();
}

// On the FakeClock a 30 ms wait advances time by exactly 30 ms. A zero span times out at once, and
// a queued value is returned without advancing the clock.
TEST(Channel, RecvUntilTimesOutAtTheDeadline) {
  FakeClock clock;
  auto [tx, rx] = channel<int>();
  EXPECT_EQ(rx.recv_until(*Deadline::after(Duration{0, 30'000'000}, clock)).error(),
            RecvError::Timeout);
  EXPECT_EQ(clock.elapsed(), 30ms);
  EXPECT_EQ(rx.recv_for(Duration{}).error(), RecvError::Timeout);
  tx.send(5);
  EXPECT_EQ(rx.recv_until(*Deadline::after(Duration{1, 0}, clock)).value(), 5)
      << "a queued value needs no waiting";
  EXPECT_EQ(clock.elapsed(), 30ms);
}

// A span too large for a deadline makes the wait unbounded rather than failing, so only the send
// ends it.
TEST(Channel, RecvForAnUnrepresentableSpanWaitsWithoutDeadline) {
  auto [tx, rx] = channel<int>();
  std::thread sender = send_to_a_waiting_receiver(tx, 9);
  EXPECT_EQ(rx.recv_for(Duration{UINT64_MAX, 999'999'999}).value(), 9);
  sender.join();
}

// take_all_into appends behind what the deque already holds and returns how many values it moved,
// 0 for an empty queue.
TEST(Channel, TakeAllIntoAnEmptyQueueTakesEverythingInOrder) {
  auto [tx, rx] = channel<int>();
  std::deque<int> held;
  EXPECT_EQ(rx.take_all_into(held), 0u);
  tx.send(1);
  tx.send(2);
  EXPECT_EQ(rx.take_all_into(held), 2u);
  tx.send(3);
  EXPECT_EQ(rx.take_all_into(held), 1u) << "appended after what is held";
  EXPECT_EQ(held, (std::deque<int>{1, 2, 3}));
  EXPECT_EQ(rx.try_recv().error(), RecvError::Empty);
}

// A value whose copy or move can be made to fail, as an allocation does when memory runs out.
struct Fragile {
  static inline int moves_left = -1;  // negative: never fail
  int value = 0;
  explicit Fragile(int v) : value(v) {}
  Fragile(const Fragile& other) : value(other.value) { spend(); }
  Fragile(Fragile&& other) : value(other.value) { spend(); }
  Fragile& operator=(const Fragile&) = default;
  Fragile& operator=(Fragile&&) = default;
  static void spend() {
    if (moves_left == 0) throw std::bad_alloc();
    if (moves_left > 0) --moves_left;
  }
};

// The sends run with moves_left at -1, so they never throw. During take_all_into, value 1 moves
// and value 2's move throws. Values 2 and 3 must stay queued in order for the retry to finish the
// sequence.
TEST(Channel, TakeAllIntoLosesNothingWhenAMoveFails) {
  auto [tx, rx] = channel<Fragile>();
  std::deque<Fragile> held;
  held.emplace_back(0);
  for (int v = 1; v <= 3; ++v) tx.send(Fragile(v));
  Fragile::moves_left = 1;
  EXPECT_THROW(rx.take_all_into(held), std::bad_alloc);
  Fragile::moves_left = -1;
  ASSERT_EQ(held.size(), 2u) << "the value moved before the failure is held";
  EXPECT_EQ(held.back().value, 1);
  rx.take_all_into(held);
  std::vector<int> values;
  for (const auto& f : held) values.push_back(f.value);
  EXPECT_EQ(values, (std::vector<int>{0, 1, 2, 3})) << "the rest stayed queued, in order";
}

// wait_for reports that a value is ready without taking it, so try_recv still finds 6 afterwards.
TEST(Channel, WaitForLeavesTheValueQueued) {
  auto [tx, rx] = channel<int>();
  EXPECT_EQ(rx.wait_for(Duration{}).error(), RecvError::Timeout);
  std::thread sender = send_to_a_waiting_receiver(tx, 6);
  EXPECT_TRUE(rx.wait_for(Duration{UINT64_MAX, 999'999'999})) << "no deadline: waits";
  sender.join();
  EXPECT_EQ(rx.try_recv().value(), 6);
  { auto gone = std::move(tx); }
  EXPECT_EQ(rx.wait_for(Duration{5, 0}).error(), RecvError::Disconnected);
}

// The main sender is dropped at once, so recv() returns Disconnected only after all four threads
// have finished. next[] checks that each sender's values arrive in its own order, whatever the
// interleaving.
TEST(Channel, ManySendersLoseNothingAndKeepEachSendersOrder) {
  auto [tx, rx] = channel<std::pair<int, int>>();
  constexpr int kSenders = 4;
  constexpr int kEach = 20000;
  std::vector<std::thread> threads;
  for (int id = 0; id < kSenders; ++id) {
    threads.emplace_back([tx = tx, id] {
      for (int i = 0; i < kEach; ++i) tx.send({id, i});
    });
  }
  { auto mine = std::move(tx); }
  std::vector<int> next(kSenders, 0);
  int received = 0;
  for (;;) {
    auto value = rx.recv();
    if (!value) break;
    EXPECT_EQ(value->second, next[value->first]++);
    ++received;
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(received, kSenders * kEach);
}

// Counts its wake-ups.
struct CountingWakeup final : Wakeup {
  std::atomic<int> count{0};
  void wake() noexcept override { ++count; }
};

// The wakeup fires only when a value lands in an empty queue. Two single sends give one wake, a
// three-value send_all after draining gives one more, and an empty send_all returns true without
// waking.
TEST(Channel, TheWakeUpFiresOnlyWhenAValueLandsInAnEmptyQueue) {
  auto wakeup = std::make_shared<CountingWakeup>();
  auto [tx, rx] = channel<int>({.wakeup = wakeup});
  tx.send(1);
  tx.send(2);  // whoever drains has been woken already, and takes both
  EXPECT_EQ(wakeup->count, 1);
  EXPECT_EQ(rx.drain().size(), 2u);
  tx.send_all(std::vector<int>{3, 4, 5});
  EXPECT_EQ(wakeup->count, 2);
  EXPECT_TRUE(tx.send_all(std::vector<int>{}));
  EXPECT_EQ(wakeup->count, 2) << "nothing landed";
}

// With a limit of 3 the oldest values are dropped to make room. After sending 1 to 7, only 5, 6
// and 7 remain.
TEST(Channel, ALimitedChannelKeepsItsNewestValues) {
  auto [tx, rx] = channel<int>({.limit = 3});
  for (int i = 1; i <= 5; ++i) tx.send(i);
  tx.send_all(std::vector<int>{6, 7});
  EXPECT_EQ(rx.drain(), (std::vector<int>{5, 6, 7}));
}

// close() lets values sent before it still arrive; after that an empty queue returns Closed at
// once from every receive. reopen() clears this, so the next wait times out normally. Dropping
// every sender then gives Disconnected.
TEST(Channel, ClosingEndsWaitsOnAnEmptyQueueUntilReopened) {
  auto [tx, rx] = channel<int>();
  Sender<int> producer = tx;
  producer.send(1);
  producer.close();
  EXPECT_EQ(rx.recv().value(), 1) << "what was sent before the close still arrives";
  EXPECT_EQ(rx.recv().error(), RecvError::Closed) << "a wait would never end otherwise";
  EXPECT_EQ(rx.recv_for(Duration{86'400, 0}).error(), RecvError::Closed);
  EXPECT_EQ(rx.try_recv().error(), RecvError::Closed);

  // Closed from another thread while a receiver waits.
  rx.reopen();
  std::thread closer([&] { producer.close(); });
  EXPECT_EQ(rx.recv().error(), RecvError::Closed);
  closer.join();

  rx.reopen();
  EXPECT_EQ(rx.recv_for(Duration{0, 1'000'000}).error(), RecvError::Timeout);
  { auto gone = std::move(producer); }
  { auto gone = std::move(tx); }
  EXPECT_EQ(rx.recv().error(), RecvError::Disconnected);
}

// An interrupt that answers "stop" from its `stop_at`-th question on (never when 0), and
// may act just before it answers.
class ScriptedInterrupt final : public Interrupt {
 public:
  // stop_at_ 0 means never stop; any other value stops from that question on.
  explicit ScriptedInterrupt(int stop_at) : stop_at_(stop_at) {}
  bool requested() noexcept override {
    ++asked;
    if (before_answer) before_answer();
    return stop_at_ != 0 && asked >= stop_at_;
  }
  int asked = 0;
  std::function<void()> before_answer;

 private:
  int stop_at_;
};

// A 100 ms deadline is asked about four times, once per 20 ms slice, and the final slice ends at
// the deadline without a further question.
TEST(Channel, AWaitAsksTheThreadsInterruptEverySliceUntilItsDeadline) {
  FakeClock clock;
  auto [tx, rx] = channel<int>();
  ScriptedInterrupt never(0);
  InterruptScope scope(never);
  auto deadline = Deadline::after(Duration{0, 100'000'000}, clock);
  ASSERT_TRUE(deadline);
  EXPECT_EQ(rx.recv_until(*deadline).error(), RecvError::Timeout);
  // Asked at 20, 40, 60 and 80 ms; the last slice ends at the deadline itself.
  EXPECT_EQ(never.asked, 4);
  EXPECT_EQ(clock.elapsed(), 100ms);
}

// The third question comes at 60 ms. The value is sent during that question, while the wait does
// not hold the queue's lock, and the interrupted wait must leave it queued for try_recv.
TEST(Channel, AnInterruptedWaitLeavesWhatArrivedMeanwhileQueued) {
  FakeClock clock;
  auto [tx, rx] = channel<int>();
  ScriptedInterrupt third(3);
  // The value lands while the receiver has let go of the lock to ask; it must not be lost
  // with the interrupted wait.
  third.before_answer = [&, sender = tx] {
    if (third.asked == 3) sender.send(7);
  };
  InterruptScope scope(third);
  auto deadline = Deadline::after(Duration{5, 0}, clock);
  ASSERT_TRUE(deadline);
  EXPECT_EQ(rx.recv_until(*deadline).error(), RecvError::Interrupted);
  EXPECT_EQ(clock.elapsed(), 60ms);
  EXPECT_EQ(rx.try_recv().value(), 7);
}

// Stopping at the first question ends even a wait with no deadline, and also a wait_for far too
// long to expire.
TEST(Channel, AnInterruptEndsEvenAWaitWithoutDeadline) {
  auto [tx, rx] = channel<int>();
  ScriptedInterrupt first(1);
  {
    InterruptScope scope(first);
    EXPECT_EQ(rx.recv().error(), RecvError::Interrupted);
    EXPECT_EQ(rx.wait_for(Duration{1'000'000'000'000, 0}).error(), RecvError::Interrupted);
  }
  EXPECT_EQ(current_interrupt(), nullptr) << "the scope puts back what it found";
}

}  // namespace
}  // namespace tyrn::client
