// A clock for tests whose time moves only when it is told to or when code sleeps on it:
// every sleep and every timed wait ends at once, with the clock moved to its end, and is
// written down, so a test checks exactly which sleeps the code asked for.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "client/clock.h"
#include "client/duration.h"
#include "client/stop_signal.h"

namespace tyrn::client::testing {

class FakeClock final : public Clock {
 public:
  using Nanos = std::chrono::nanoseconds;

  // Runs after each sleep with the span asked for, with the clock at the sleep's end. It
  // may move the clock on (a late wake-up) or look at what the code did before sleeping.
  std::function<void(Nanos asked)> on_sleep;

  // Runs after each reading of the time, so a test can act at the code's n-th look.
  std::function<void()> on_now;

  timespec now() override {
    timespec reading{};
    {
      std::lock_guard lock(mutex_);
      reading = timespec{static_cast<time_t>(now_.count() / 1'000'000'000),
                         static_cast<long>(now_.count() % 1'000'000'000)};
    }
    if (on_now) on_now();
    return reading;
  }

  // Time since the clock was made.
  Nanos elapsed() {
    std::lock_guard lock(mutex_);
    return now_ - START;
  }

  void advance(Nanos span) {
    std::lock_guard lock(mutex_);
    move_on(span);
  }

  // Every span slept so far, in order.
  std::vector<Nanos> sleeps() {
    std::lock_guard lock(mutex_);
    return sleeps_;
  }

  void sleep_for(Duration duration) override { slept(duration.saturated()); }

  bool sleep_until(const Deadline& deadline, StopSignal& stop) override {
    if (stop.requested()) return true;
    slept(deadline.remaining());
    return stop.requested();
  }

  // Nothing else moves this clock, so a wait that nobody notifies lasts to its deadline.
  void wait_until(std::condition_variable&, std::unique_lock<std::mutex>&,
                  const Deadline& deadline) override {
    advance(deadline.remaining());
  }

 private:
  // Far from zero, as a real monotonic clock is after boot.
  static constexpr Nanos START = std::chrono::hours(1000);

  void slept(Nanos span) {
    {
      std::lock_guard lock(mutex_);
      move_on(span);
      sleeps_.push_back(span);
    }
    if (on_sleep) on_sleep(span);
  }

  // Saturates: a sleep that only a stop can end moves the clock to its far end.
  void move_on(Nanos span) { now_ = span > Nanos::max() - now_ ? Nanos::max() : now_ + span; }

  std::mutex mutex_;
  Nanos now_ = START;
  std::vector<Nanos> sleeps_;
};

}  // namespace tyrn::client::testing
