// Durations from float seconds, and deadlines on a clock.
#include "client/duration.h"

#include <time.h>

#include <cmath>
#include <limits>

#include "client/interrupt.h"

namespace tyrn::client {
namespace {

constexpr std::int64_t NANOS_PER_SECOND = 1'000'000'000;

}  // namespace

Duration Duration::from_millis(std::uint64_t millis) {
  return Duration{millis / 1000, static_cast<std::uint32_t>((millis % 1000) * 1'000'000)};
}

std::chrono::nanoseconds Duration::saturated() const {
  constexpr auto max = std::chrono::nanoseconds::max().count();
  if (seconds > static_cast<std::uint64_t>((max - nanos) / NANOS_PER_SECOND)) {
    return std::chrono::nanoseconds::max();
  }
  return std::chrono::nanoseconds(static_cast<std::int64_t>(seconds) * NANOS_PER_SECOND + nanos);
}

std::expected<Duration, ClientError> duration_from_secs(double seconds) {
  if (seconds < 0.0) {
    return std::unexpected(invalid_timeout(TimeoutFault::Negative));
  }
  // 2^64 seconds is the first value that does not fit; NaN fails every comparison.
  constexpr double limit = 18446744073709551616.0;
  if (!(seconds < limit)) {
    return std::unexpected(invalid_timeout(TimeoutFault::TooBigOrNaN));
  }
  const double whole = std::floor(seconds);
  // Both steps are exact for doubles; only the scaling to nanoseconds rounds, to nearest.
  const long double fraction = static_cast<long double>(seconds - whole);
  auto nanos = static_cast<std::uint64_t>(std::nearbyintl(fraction * 1e9L));
  auto secs = static_cast<std::uint64_t>(whole);
  if (nanos >= static_cast<std::uint64_t>(NANOS_PER_SECOND)) {
    // Only values below 2^53 carry a fraction, so this cannot overflow.
    secs += 1;
    nanos -= static_cast<std::uint64_t>(NANOS_PER_SECOND);
  }
  return Duration{secs, static_cast<std::uint32_t>(nanos)};
}

std::expected<Deadline, ClientError> Deadline::after(Duration timeout, Clock& clock) {
  const timespec now = clock.now();
  constexpr auto max_seconds = std::numeric_limits<std::int64_t>::max();
  const auto overflow = [] {
    return std::unexpected(make_error(ClientError::Kind::TimeoutOverflow));
  };
  if (timeout.seconds > static_cast<std::uint64_t>(max_seconds - now.tv_sec)) return overflow();
  std::int64_t seconds = now.tv_sec + static_cast<std::int64_t>(timeout.seconds);
  std::int64_t nanos = now.tv_nsec + timeout.nanos;
  if (nanos >= NANOS_PER_SECOND) {
    if (seconds == max_seconds) return overflow();
    seconds += 1;
    nanos -= NANOS_PER_SECOND;
  }
  Deadline deadline(clock);
  deadline.seconds_ = seconds;
  deadline.nanos_ = nanos;
  return deadline;
}

Deadline Deadline::never(Clock& clock) {
  Deadline deadline(clock);
  deadline.seconds_ = std::numeric_limits<std::int64_t>::max();
  deadline.nanos_ = NANOS_PER_SECOND - 1;
  return deadline;
}

Deadline Deadline::sooner(std::chrono::nanoseconds span) const {
  if (remaining() <= span) return *this;
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(span);
  auto slice = after(Duration{static_cast<std::uint64_t>(whole.count()),
                              static_cast<std::uint32_t>((span - whole).count())},
                     *clock_);
  // A span shorter than the time left always fits on the clock.
  return slice ? *slice : *this;
}

bool wait_until(std::condition_variable& ready, std::unique_lock<std::mutex>& lock,
                const Deadline& deadline) {
  Interrupt* interrupt = current_interrupt();
  if (interrupt == nullptr) {
    deadline.clock().wait_until(ready, lock, deadline);
    return true;
  }
  const Deadline slice = deadline.sooner(INTERRUPT_SLICE);
  slice.clock().wait_until(ready, lock, slice);
  // Woken before the slice ended, or the caller's own time is up: the caller looks again.
  if (!slice.passed() || deadline.passed()) return true;
  lock.unlock();
  const bool requested = interrupt->requested();
  lock.lock();
  return !requested;
}

bool Deadline::passed() const {
  return remaining() == std::chrono::nanoseconds::zero();
}

std::chrono::nanoseconds Deadline::remaining() const {
  const timespec now = clock_->now();
  if (now.tv_sec > seconds_ || (now.tv_sec == seconds_ && now.tv_nsec >= nanos_)) {
    return std::chrono::nanoseconds::zero();
  }
  // Whole seconds first, so that far deadlines saturate instead of overflowing.
  const std::int64_t seconds_left = seconds_ - now.tv_sec;
  const std::int64_t nanos_left = nanos_ - now.tv_nsec;
  constexpr auto max = std::chrono::nanoseconds::max().count();
  if (seconds_left > max / NANOS_PER_SECOND - 1) return std::chrono::nanoseconds::max();
  return std::chrono::nanoseconds(seconds_left * NANOS_PER_SECOND + nanos_left);
}

}  // namespace tyrn::client
