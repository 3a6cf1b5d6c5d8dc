#include "client/ready_signal.h"

namespace tyrn::client {

void ReadySignal::wake() noexcept {
  count_.fetch_add(1);
  if (waiters_.load() == 0) return;
  // Taking the lock orders this wake-up after a waiter's last look at the count.
  { std::lock_guard lock(mutex_); }
  moved_.notify_all();
}

std::uint64_t ReadySignal::count() const {
  return count_.load();
}

ReadySignal::Waited ReadySignal::wait_past(std::uint64_t seen, const Deadline& deadline) {
  std::unique_lock lock(mutex_);
  waiters_.fetch_add(1);
  Waited waited = Waited::Moved;
  while (count_.load() <= seen) {
    if (deadline.passed()) {
      waited = Waited::TimedOut;
      break;
    }
    if (!wait_until(moved_, lock, deadline)) {
      waited = Waited::Interrupted;
      break;
    }
  }
  waiters_.fetch_sub(1);
  return waited;
}

}  // namespace tyrn::client
