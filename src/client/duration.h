// Durations converted from float seconds, and deadlines on the monotonic clock.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>

#include "client/client_error.h"

namespace tyrn::client {

// A non-negative span of up to 2^64 seconds, kept to the nanosecond.
struct Duration {
  std::uint64_t seconds = 0;
  std::uint32_t nanos = 0;

  static Duration from_millis(std::uint64_t millis);
  bool is_zero() const { return seconds == 0 && nanos == 0; }
  // As a chrono duration, saturating at its maximum.
  std::chrono::nanoseconds saturated() const;
};

// Fails with "... value is negative" for negative seconds, and with
// "... value is either too big or NaN" for NaN, infinities and 2^64 seconds or more.
std::expected<Duration, ClientError> duration_from_secs(double seconds);

// An absolute point on the monotonic clock.
class Deadline {
 public:
  // Now plus `timeout`; fails with "overflow when adding duration to instant" when the
  // sum is not representable.
  static std::expected<Deadline, ClientError> after(Duration timeout);

  bool passed() const;
  // Time left, zero once passed.
  std::chrono::nanoseconds remaining() const;

 private:
  std::int64_t seconds_ = 0;  // CLOCK_MONOTONIC
  std::int64_t nanos_ = 0;
};

// Sleeps the whole duration, continuing after interruptions by signals.
void sleep_for(Duration duration);

}  // namespace tyrn::client
