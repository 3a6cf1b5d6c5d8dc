/*
 * Checks that DrainQueue returns values first in, first out, that take gives an empty optional
 * when nothing is queued, and that pushes made between takes or after emptying keep that order.
 */
#include "core/drain_queue.h"

#include <gtest/gtest.h>

#include <vector>

namespace tyrn::core {
namespace {

std::vector<int> take_all(DrainQueue<int>& queue) {
  std::vector<int> taken;
  while (auto value = queue.take()) taken.push_back(*value);
  return taken;
}

TEST(DrainQueue, KeepsOrderWhenPushesComeBetweenTakesAndAfterEmptying) {
  DrainQueue<int> queue;
  EXPECT_FALSE(queue.take().has_value());
  queue.push(1);
  queue.push(2);
  EXPECT_EQ(queue.take(), 1);
  queue.push(3);  // pushed while 2 is still waiting
  EXPECT_EQ(take_all(queue), (std::vector<int>{2, 3}));
  queue.push(4);  // into the emptied queue
  queue.push(5);
  EXPECT_EQ(take_all(queue), (std::vector<int>{4, 5}));
}

}  // namespace
}  // namespace tyrn::core
