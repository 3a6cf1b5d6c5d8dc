// Durations converted from float seconds, and deadlines on a monotonic clock.
//
// Threads: durations and deadlines are plain values, their functions reentrant; the
// waits and sleeps block only the calling thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <mutex>

#include "client/client_error.h"
#include "client/clock.h"

namespace tyrn::client {

// A non-negative span of up to 2^64 seconds, kept to the nanosecond.
struct Duration {
  std::uint64_t seconds = 0;
  std::uint32_t nanos = 0;

  static Duration from_millis(std::uint64_t millis);
  // As a chrono duration, saturating at its maximum.
  std::chrono::nanoseconds saturated() const;
};

// Fails with the invalid-time-out kind for negative seconds, NaN, infinities and 2^64
// seconds or more.
std::expected<Duration, ClientError> duration_from_secs(double seconds);

// An absolute point on a clock, the monotonic one unless a test gives its own.
class Deadline {
 public:
  // Now plus `timeout`; fails with the time-out-overflow kind when the
  // sum is not representable.
  static std::expected<Deadline, ClientError> after(Duration timeout,
                                                    Clock& clock = monotonic_clock());
  // A deadline that never passes, for waits that only a stop ends.
  static Deadline never(Clock& clock = monotonic_clock());

  bool passed() const;
  // The earlier of this deadline and `span` from now, on the same clock.
  Deadline sooner(std::chrono::nanoseconds span) const;
  // Time left, zero once passed.
  std::chrono::nanoseconds remaining() const;
  // The clock the deadline is on, which also does the waiting for it.
  Clock& clock() const { return *clock_; }

 private:
  explicit Deadline(Clock& clock) : clock_(&clock) {}

  Clock* clock_;
  std::int64_t seconds_ = 0;
  std::int64_t nanos_ = 0;
};

// Waits on `ready` until it is notified or `deadline` passes; like any condition-variable
// wait it may also end spuriously, so callers re-check what they wait for. With an
// interrupt installed for the thread (interrupt.h) the wait goes in slices and asks it
// after each, with `lock` let go meanwhile; false when it asked to end the wait.
[[nodiscard]] bool wait_until(std::condition_variable& ready, std::unique_lock<std::mutex>& lock,
                              const Deadline& deadline);

}  // namespace tyrn::client
