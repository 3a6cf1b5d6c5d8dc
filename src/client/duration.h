// Durations converted from float seconds, and deadlines on the monotonic clock.
//
// Threads: durations and deadlines are plain values, their functions reentrant; the
// waits and sleeps block only the calling thread.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <mutex>

#include "client/client_error.h"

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

// An absolute point on the monotonic clock.
class Deadline {
 public:
  // Now plus `timeout`; fails with the time-out-overflow kind when the
  // sum is not representable.
  static std::expected<Deadline, ClientError> after(Duration timeout);

  bool passed() const;
  // Time left, zero once passed.
  std::chrono::nanoseconds remaining() const;

 private:
  std::int64_t seconds_ = 0;  // CLOCK_MONOTONIC
  std::int64_t nanos_ = 0;
};

// Waits on `ready` until it is notified or `deadline` passes; like any condition-variable
// wait it may also end spuriously, so callers re-check what they wait for.
inline void wait_until(std::condition_variable& ready, std::unique_lock<std::mutex>& lock,
                       const Deadline& deadline) {
  const auto left = deadline.remaining();
  if (left <= std::chrono::nanoseconds::zero()) return;
  // The condition variable adds the wait to the current time; a bounded slice keeps that
  // sum representable for deadlines far in the future.
  ready.wait_for(lock, std::min<std::chrono::nanoseconds>(left, std::chrono::hours(24)));
}

// Sleeps the whole duration, continuing after interruptions by signals.
void sleep_for(Duration duration);

}  // namespace tyrn::client
