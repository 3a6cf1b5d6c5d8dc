// The monotonic clock that every deadline and every sleep of the client reads, behind a
// seam: a test hands its own clock to the code under test and runs time on it, so that
// pacing and time-outs are checked exactly and without waiting.
//
// Threads: the real clock is used from any thread at once; a test's clock says what it
// allows. A clock outlives everything that reads it (the real one lives as long as the
// process).
#pragma once

#include <time.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace tyrn::client {

struct Duration;
class Deadline;
class StopSignal;

class Clock {
 public:
  virtual ~Clock() = default;

  // The time now; only differences between two readings mean anything.
  virtual timespec now() = 0;
  // Sleeps the whole of `duration`.
  virtual void sleep_for(Duration duration) = 0;
  // Sleeps until `deadline` has passed or a stop is requested. True when stopped.
  virtual bool sleep_until(const Deadline& deadline, StopSignal& stop) = 0;
  // Waits on `ready` until it is notified or `deadline` passes. Like any condition-variable
  // wait it may also end early, so callers re-check what they wait for.
  virtual void wait_until(std::condition_variable& ready, std::unique_lock<std::mutex>& lock,
                          const Deadline& deadline) = 0;
};

// CLOCK_MONOTONIC, with sleeps that continue after interruptions by signals.
Clock& monotonic_clock();

// The time from `from` to `to` in seconds.
double seconds_between(const timespec& from, const timespec& to);
// A reading as one count of nanoseconds, to keep in an atomic.
std::int64_t nanoseconds_of(const timespec& time);

}  // namespace tyrn::client
