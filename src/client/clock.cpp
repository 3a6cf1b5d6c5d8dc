#include "client/clock.h"

#include <errno.h>

#include <algorithm>
#include <limits>

#include "client/duration.h"
#include "client/stop_signal.h"
#include "client/system_calls.h"

namespace tyrn::client {
namespace {

class MonotonicClock final : public Clock {
 public:
  timespec now() override {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now;
  }

  void sleep_for(Duration duration) override {
    constexpr auto max_seconds = std::numeric_limits<time_t>::max();
    timespec request{};
    request.tv_sec = duration.seconds > static_cast<std::uint64_t>(max_seconds)
                         ? max_seconds
                         : static_cast<time_t>(duration.seconds);
    request.tv_nsec = duration.nanos;
    timespec left{};
    while (system_calls().nanosleep(&request, &left) == -1 && errno == EINTR) request = left;
  }

  bool sleep_until(const Deadline& deadline, StopSignal& stop) override {
    // The time left is read again after every wake-up, early or not, so signals and slices
    // never add up to a longer sleep.
    for (;;) {
      if (stop.requested()) return true;
      const auto left = deadline.remaining();
      if (left == std::chrono::nanoseconds::zero()) return false;
      stop.wait_for_stop(left);
    }
  }

  void wait_until(std::condition_variable& ready, std::unique_lock<std::mutex>& lock,
                  const Deadline& deadline) override {
    const auto left = deadline.remaining();
    if (left <= std::chrono::nanoseconds::zero()) return;
    // The condition variable adds the wait to the current time; a bounded slice keeps that
    // sum representable for deadlines far in the future.
    ready.wait_for(lock, std::min<std::chrono::nanoseconds>(left, std::chrono::hours(24)));
  }
};

}  // namespace

Clock& monotonic_clock() {
  // Never destroyed: a stream thread left behind in a stalled file call may still read it
  // while the process exits.
  static auto* const clock = new MonotonicClock();
  return *clock;
}

double seconds_between(const timespec& from, const timespec& to) {
  return static_cast<double>(nanoseconds_of(to) - nanoseconds_of(from)) / 1e9;
}

std::int64_t nanoseconds_of(const timespec& time) {
  return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
}

}  // namespace tyrn::client
