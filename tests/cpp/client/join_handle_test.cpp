/*
 * Checks spawn and JoinHandle: join gives an outer result for the join itself holding an inner
 * result for the body, and a throwing body ends abnormally instead of escaping. It also covers
 * is_finished, a thread the system cannot create, spawn_keeping handing the task back on failure,
 * and a thread refused when it joins itself. Channels order the steps between the test and the
 * spawned threads.
 */
#include "client/join_handle.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "client/channel.h"
#include "client_test_support.h"

namespace tyrn::client {
namespace {

TEST(JoinHandle, JoinHandsOverTheBodysResult) {
  auto handle = spawn([] { return std::string("done"); });
  ASSERT_TRUE(handle);
  // join consumes the handle; the outer expected is the join, the inner one the body's result.
  auto joined = std::move(*handle).join();
  ASSERT_TRUE(joined);
  ASSERT_TRUE(*joined);
  EXPECT_EQ(**joined, "done");
}

TEST(JoinHandle, AThrowingBodyEndsAbnormallyInsteadOfEscaping) {
  // The text of a std::exception is kept in the error's what.
  auto standard = spawn([]() -> int { throw std::runtime_error("broken"); });
  auto joined = std::move(*standard).join();
  ASSERT_TRUE(joined);
  ASSERT_FALSE(*joined);
  EXPECT_EQ(joined->error().what, "broken");

  // A thrown value that is not a std::exception still ends abnormally; only that is checked.
  auto odd = spawn([]() -> int { throw 17; });
  auto odd_joined = std::move(*odd).join();
  ASSERT_TRUE(odd_joined);
  EXPECT_FALSE(*odd_joined);
}

TEST(JoinHandle, IsFinishedTurnsTrueOnlyAfterTheBodyReturns) {
  auto [go_tx, go_rx] = channel<int>();
  // The body blocks in recv until the test sends, so it cannot be finished before go_tx.send;
  // value_or(-1) covers a closed channel.
  auto handle = spawn([rx = std::move(go_rx)]() mutable { return rx.recv().value_or(-1); });
  ASSERT_TRUE(handle);
  EXPECT_FALSE(handle->is_finished());
  go_tx.send(3);
  // Polled, since nothing but the flag shows that the body has returned.
  EXPECT_TRUE(testing::eventually([&] { return handle->is_finished(); }));
  EXPECT_EQ(std::move(*handle).join()->value(), 3);
}

TEST(JoinHandle, AThreadThatCannotBeCreatedIsASpawnFailure) {
  // No address space holds a stack this size, so thread creation itself fails.
  auto handle = spawn([] { return 1; }, SpawnOptions{.stack_size = std::size_t{1} << 60});
  ASSERT_FALSE(handle);
  EXPECT_EQ(handle.error().kind, ClientError::Kind::SpawnFailed);
  EXPECT_TRUE(handle.error().message.starts_with("failed to spawn thread: "))
      << handle.error().message;
  // Only the prefix and the closing parenthesis are checked, leaving the system's own text open.
  EXPECT_TRUE(handle.error().message.ends_with(")")) << handle.error().message;
}

TEST(JoinHandle, SpawnKeepingGivesTheTaskBackWhenNoThreadWasCreated) {
  struct Task {
    std::unique_ptr<int> payload;
    int operator()() { return *payload; }
  };
  Task task{std::make_unique<int>(5)};
  // The task is passed by reference, so a failed spawn leaves its payload in place.
  auto failed =
      JoinHandle<int>::spawn_keeping(task, SpawnOptions{.stack_size = std::size_t{1} << 60});
  ASSERT_FALSE(failed);
  ASSERT_TRUE(task.payload);
  EXPECT_EQ(*task.payload, 5);

  auto started = JoinHandle<int>::spawn_keeping(task);
  ASSERT_TRUE(started);
  // On success the task has been moved into the thread, leaving the caller's payload empty.
  EXPECT_FALSE(task.payload) << "a created thread owns the task";
  EXPECT_EQ(std::move(*started).join()->value(), 5);
}

TEST(JoinHandle, JoiningFromTheThreadItselfIsAJoinFailure) {
  // The thread receives its own handle and joins it, which the system refuses.
  auto [handle_tx, handle_rx] = channel<JoinHandle<int>>();
  auto [result_tx, result_rx] = channel<std::string>();
  auto handle = spawn([rx = std::move(handle_rx), result_tx]() mutable {
    if (auto own = rx.recv()) {
      auto joined = std::move(*own).join();
      result_tx.send(joined ? std::string("joined itself") : joined.error().message);
    }
    return 0;
  });
  ASSERT_TRUE(handle);
  handle_tx.send(std::move(*handle));
  // Bounded at 5 s so that a hang fails the test instead of blocking it.
  auto message = result_rx.recv_for(Duration{5, 0});
  ASSERT_TRUE(message);
  EXPECT_EQ(*message, "failed to join thread: Resource deadlock avoided (os error 35)");
}

}  // namespace
}  // namespace tyrn::client
