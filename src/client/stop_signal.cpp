#include "client/stop_signal.h"

#include <errno.h>
#include <poll.h>
#include <time.h>

#include <algorithm>

#include "client/system_calls.h"

namespace tyrn::client {
namespace {

// How often the waits look at the flag when there is no wake-up descriptor.
constexpr std::chrono::milliseconds FALLBACK_SLICE{10};

timespec to_timespec(std::chrono::nanoseconds span) {
  const auto count = std::max<std::int64_t>(span.count(), 0);
  return timespec{static_cast<time_t>(count / 1'000'000'000),
                  static_cast<long>(count % 1'000'000'000)};
}

}  // namespace

StopSignal::StopSignal() {
  if (auto created = EventFdWakeup::create()) wakeup_ = std::move(*created);
}

void StopSignal::request() noexcept {
  requested_.store(true);
  if (wakeup_) wakeup_->wake();
}

void StopSignal::reset() noexcept {
  requested_.store(false);
  if (wakeup_) wakeup_->clear();
}

bool StopSignal::wait_for_stop(std::chrono::nanoseconds span) {
  if (requested()) return true;
  if (span <= std::chrono::nanoseconds::zero()) return false;
  if (!wakeup_) span = std::min<std::chrono::nanoseconds>(span, FALLBACK_SLICE);
  // A far end would overflow the seconds of a timespec; a day at a time is plenty.
  span = std::min<std::chrono::nanoseconds>(span, std::chrono::hours(24));
  const timespec limit = to_timespec(span);
  pollfd entry{wakeup_ ? wakeup_->fd() : -1, POLLIN, 0};
  // A signal or the end of the wait leaves the caller to look again.
  (void)system_calls().ppoll(&entry, 1, &limit, nullptr);
  return requested();
}

std::expected<bool, int> StopSignal::wait_readable(int fd) {
  for (;;) {
    if (requested()) return false;
    pollfd entries[2] = {{fd, POLLIN, 0}, {wakeup_ ? wakeup_->fd() : -1, POLLIN, 0}};
    const timespec slice = to_timespec(FALLBACK_SLICE);
    const int ready = system_calls().ppoll(entries, 2, wakeup_ ? nullptr : &slice, nullptr);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    // A hang-up is readable too: the read that follows sees the end of the data.
    if (entries[0].revents != 0) return true;
  }
}

}  // namespace tyrn::client
