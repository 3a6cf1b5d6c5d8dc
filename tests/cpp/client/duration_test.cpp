/*
 * Checks how float seconds become a Duration of whole seconds and nanoseconds, which inputs are
 * refused and with what texts, and how a Duration saturates into std::chrono nanoseconds. It also
 * checks Deadline on the real monotonic clock and on a FakeClock that moves only when told to. The
 * last test replaces nanosleep through FakeSystemCalls to drive monotonic_clock().sleep_for
 * through signal interruptions and a plain failure.
 */
#include "client/duration.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "fake_clock.h"
#include "fake_system_calls.h"

namespace tyrn::client {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;
using testing::FakeSystemCalls;

// One input and the whole seconds and nanoseconds it is expected to split into.
struct ConversionCase {
  double seconds;
  std::uint64_t whole;
  std::uint32_t nanos;
};

TEST(DurationFromSecs, KeepsFractionsToTheNanosecond) {
  // The cases trace rounding to the nearest nanosecond: 4e-10 rounds down to 0 ns, while
  // 0.9999999999 rounds up to 1e9 ns and carries into one whole second; -0.0 counts as zero, not
  // as negative.
  const ConversionCase cases[] = {
      {0.0, 0, 0},
      {-0.0, 0, 0},
      {0.1, 0, 100'000'000},
      {1.25, 1, 250'000'000},
      {1e-9, 0, 1},
      {4e-10, 0, 0},
      {0.9999999999, 1, 0},
      {5.0, 5, 0},
      {18446744073709549568.0, 18446744073709549568ull, 0},  // the largest double below 2^64
  };
  for (const auto& c : cases) {
    auto duration = duration_from_secs(c.seconds);
    // ASSERT ends the case before the operator-> below could read a value from an error.
    ASSERT_TRUE(duration) << c.seconds;
    EXPECT_EQ(duration->seconds, c.whole) << c.seconds;
    EXPECT_EQ(duration->nanos, c.nanos) << c.seconds;
  }
}

TEST(DurationFromSecs, RejectsNegativeNanAndTooLargeValuesWithTheirTexts) {
  // Anything below zero, however small and including negative infinity, is reported as negative.
  const double negative[] = {-1.0, -1e-12, -std::numeric_limits<double>::infinity()};
  for (double seconds : negative) {
    auto duration = duration_from_secs(seconds);
    ASSERT_FALSE(duration) << seconds;
    EXPECT_EQ(duration.error().kind, ClientError::Kind::InvalidTimeout);
    EXPECT_EQ(duration.error().message,
              "cannot convert float seconds to Duration: value is negative");
  }
  // 18446744073709551616.0 is 2^64, the first double whose whole part no longer fits uint64_t, so
  // it fails just past the largest accepted case above.
  const double too_big[] = {std::nan(""), std::numeric_limits<double>::infinity(),
                            18446744073709551616.0, 1e300};
  for (double seconds : too_big) {
    auto duration = duration_from_secs(seconds);
    ASSERT_FALSE(duration) << seconds;
    EXPECT_EQ(duration.error().message,
              "cannot convert float seconds to Duration: value is either too big or NaN");
  }
}

TEST(Duration, FromMillisAndSaturation) {
  // 2500 ms splits into 2 s and 500,000,000 ns.
  const Duration d = Duration::from_millis(2'500);
  EXPECT_EQ(d.seconds, 2u);
  EXPECT_EQ(d.nanos, 500'000'000u);
  EXPECT_EQ(d.saturated(), std::chrono::milliseconds(2'500));
  // UINT64_MAX seconds is more than nanoseconds can count, so saturated() clamps to the maximum
  // instead of wrapping.
  EXPECT_EQ((Duration{UINT64_MAX, 0}.saturated()), std::chrono::nanoseconds::max());
}

TEST(Deadline, AnUnrepresentableDeadlineIsAnOverflow) {
  // On the real clock: how far a deadline can reach depends on where the clock stands.
  auto deadline = Deadline::after(Duration{UINT64_MAX, 999'999'999});
  ASSERT_FALSE(deadline);
  EXPECT_EQ(deadline.error().kind, ClientError::Kind::TimeoutOverflow);
  EXPECT_EQ(deadline.error().message, "overflow when adding duration to instant");
  // The deadline itself fits, but its remaining time exceeds what nanoseconds can count, so
  // remaining() saturates at the maximum.
  auto far = Deadline::after(Duration{uint64_t{1} << 62, 0});
  ASSERT_TRUE(far) << "2^62 s still fits next to the current monotonic time";
  EXPECT_EQ(far->remaining(), std::chrono::nanoseconds::max());
  EXPECT_FALSE(far->passed());
}

TEST(Deadline, PassesAfterItsDurationAndCountsDown) {
  FakeClock clock;
  // 20,000,000 ns is 20 ms; the fake clock stands still between advances, so every remaining()
  // below is exact.
  auto deadline = Deadline::after(Duration{0, 20'000'000}, clock);
  ASSERT_TRUE(deadline);
  EXPECT_FALSE(deadline->passed());
  EXPECT_EQ(deadline->remaining(), 20ms);
  clock.advance(19'999'999ns);
  EXPECT_FALSE(deadline->passed());
  EXPECT_EQ(deadline->remaining(), 1ns);
  // Reaching the deadline exactly counts as passed.
  clock.advance(1ns);
  EXPECT_TRUE(deadline->passed());
  EXPECT_EQ(deadline->remaining(), 0ns);
  clock.advance(1h);
  EXPECT_EQ(deadline->remaining(), 0ns) << "never negative";
  // A zero Duration gives a deadline that has already passed when it is made.
  EXPECT_TRUE(Deadline::after(Duration{}, clock)->passed());
  EXPECT_TRUE(Deadline::after(Duration{})->passed()) << "on the real clock too";
}

TEST(Deadline, NeverIsNeverPassed) {
  FakeClock clock;
  const Deadline never = Deadline::never(clock);
  // Two hundred years of fake time.
  clock.advance(std::chrono::hours(24 * 365 * 200));
  EXPECT_FALSE(never.passed());
  EXPECT_EQ(never.remaining(), std::chrono::nanoseconds::max());
}

// The real clock's sleep is one nanosleep, made again for what is left after a signal.
TEST(MonotonicClock, ASleepInterruptedBySignalsContinuesForTheRemainingTime) {
  FakeSystemCalls calls;
  std::vector<timespec> requests;
  // The first two calls fail with EINTR and report 40 ms less left than was asked; the third
  // succeeds.
  calls.nanosleep = [&](const timespec* request, timespec* left) {
    requests.push_back(*request);
    if (requests.size() == 3) return 0;
    // Each signal comes 40 ms into the sleep.
    *left = timespec{0, request->tv_nsec - 40'000'000};
    errno = EINTR;
    return -1;
  };
  // 120 ms asked, so the requests go 120, 80, then 40 ms.
  monotonic_clock().sleep_for(Duration{0, 120'000'000});
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].tv_nsec, 120'000'000);
  EXPECT_EQ(requests[1].tv_nsec, 80'000'000);
  EXPECT_EQ(requests[2].tv_nsec, 40'000'000);

  // Any other failure ends the sleep; a span past what time_t holds is cut to its largest.
  requests.clear();
  // EINVAL is not EINTR, so the sleep ends after this one call.
  calls.nanosleep = [&](const timespec* request, timespec*) {
    requests.push_back(*request);
    errno = EINVAL;
    return -1;
  };
  // UINT64_MAX seconds exceeds time_t, so the seconds clamp to its maximum while the 5 ns part is
  // kept.
  monotonic_clock().sleep_for(Duration{UINT64_MAX, 5});
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].tv_sec, std::numeric_limits<time_t>::max());
  EXPECT_EQ(requests[0].tv_nsec, 5);
}

}  // namespace
}  // namespace tyrn::client
