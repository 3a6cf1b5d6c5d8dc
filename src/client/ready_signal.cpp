#include "client/ready_signal.h"

namespace tyrn::client {

void ReadySignal::wake() noexcept {
  {
    std::lock_guard lock(mutex_);
    ++count_;
  }
  moved_.notify_all();
}

std::uint64_t ReadySignal::count() const {
  std::lock_guard lock(mutex_);
  return count_;
}

ReadySignal::Waited ReadySignal::wait_past(std::uint64_t seen, const Deadline& deadline) {
  std::unique_lock lock(mutex_);
  while (count_ <= seen) {
    if (deadline.passed()) return Waited::TimedOut;
    if (!wait_until(moved_, lock, deadline)) return Waited::Interrupted;
  }
  return Waited::Moved;
}

}  // namespace tyrn::client
