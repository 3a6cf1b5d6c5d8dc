#include "client/duration.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <thread>

#include "client_test_support.h"

namespace tyrn::client {
namespace {

using testing::Clock;
using testing::seconds_since;

struct ConversionCase {
  double seconds;
  std::uint64_t whole;
  std::uint32_t nanos;
};

TEST(DurationFromSecs, KeepsFractionsToTheNanosecond) {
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
    ASSERT_TRUE(duration) << c.seconds;
    EXPECT_EQ(duration->seconds, c.whole) << c.seconds;
    EXPECT_EQ(duration->nanos, c.nanos) << c.seconds;
  }
}

TEST(DurationFromSecs, RejectsNegativeNanAndTooLargeValuesWithTheirTexts) {
  const double negative[] = {-1.0, -1e-12, -std::numeric_limits<double>::infinity()};
  for (double seconds : negative) {
    auto duration = duration_from_secs(seconds);
    ASSERT_FALSE(duration) << seconds;
    EXPECT_EQ(duration.error().kind, ClientError::Kind::InvalidTimeout);
    EXPECT_EQ(duration.error().message,
              "cannot convert float seconds to Duration: value is negative");
  }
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
  const Duration d = Duration::from_millis(2'500);
  EXPECT_EQ(d.seconds, 2u);
  EXPECT_EQ(d.nanos, 500'000'000u);
  EXPECT_EQ(d.saturated(), std::chrono::milliseconds(2'500));
  EXPECT_EQ((Duration{UINT64_MAX, 0}.saturated()), std::chrono::nanoseconds::max());
}

TEST(Deadline, AnUnrepresentableDeadlineIsAnOverflow) {
  auto deadline = Deadline::after(Duration{UINT64_MAX, 999'999'999});
  ASSERT_FALSE(deadline);
  EXPECT_EQ(deadline.error().kind, ClientError::Kind::TimeoutOverflow);
  EXPECT_EQ(deadline.error().message, "overflow when adding duration to instant");
  auto far = Deadline::after(Duration{uint64_t{1} << 62, 0});
  ASSERT_TRUE(far) << "2^62 s still fits next to the current monotonic time";
  EXPECT_EQ(far->remaining(), std::chrono::nanoseconds::max());
  EXPECT_FALSE(far->passed());
}

TEST(Deadline, PassesAfterItsDurationAndCountsDown) {
  auto deadline = Deadline::after(Duration{0, 20'000'000});
  ASSERT_TRUE(deadline);
  EXPECT_FALSE(deadline->passed());
  EXPECT_LE(deadline->remaining(), std::chrono::milliseconds(20));
  std::this_thread::sleep_for(std::chrono::milliseconds(25));
  EXPECT_TRUE(deadline->passed());
  EXPECT_EQ(deadline->remaining(), std::chrono::nanoseconds::zero());
  EXPECT_TRUE(Deadline::after(Duration{})->passed());
}

std::atomic<int> g_signals{0};
void count_signal(int) {
  g_signals.fetch_add(1);
}

TEST(SleepFor, ContinuesAfterASignalForTheRemainingTime) {
  struct sigaction action {};
  action.sa_handler = count_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: the sleep really is interrupted
  struct sigaction previous {};
  ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);

  const pthread_t sleeper = pthread_self();
  std::atomic<bool> done{false};
  std::thread poker([&] {
    for (int i = 0; i < 5 && !done.load(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(15));
      if (!done.load()) pthread_kill(sleeper, SIGUSR1);
    }
  });
  const auto start = Clock::now();
  sleep_for(Duration{0, 120'000'000});
  const double elapsed = seconds_since(start);
  done.store(true);
  poker.join();
  sigaction(SIGUSR1, &previous, nullptr);

  EXPECT_GE(g_signals.load(), 1) << "the sleep was never interrupted";
  EXPECT_GE(elapsed, 0.119);
}

}  // namespace
}  // namespace tyrn::client
