// A stop request for a background thread: a flag the thread looks at between steps, and a
// wake-up that ends its sleeps and its waits on a descriptor at once.
//
// Threads: request() and requested() from any thread; the waits by the one thread that is
// told to stop.
#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <memory>

#include "client/event_fd.h"

namespace tyrn::client {

class StopSignal {
 public:
  StopSignal();

  void request() noexcept;
  // Clears a request and any wake-up it left behind, for the next thread.
  void reset() noexcept;
  bool requested() const noexcept { return requested_.load(); }

  // Waits at most `span` for a stop request. A signal may end the wait early as well, so a
  // sleep built on it looks at its clock again (see Clock::sleep_until). True when stopped.
  bool wait_for_stop(std::chrono::nanoseconds span);
  // Waits until `fd` is readable or hung up, or a stop request. True when readable, false
  // when stopped; the errno of a failed poll otherwise.
  std::expected<bool, int> wait_readable(int fd);

 private:
  std::atomic<bool> requested_{false};
  // Without an eventfd (the process ran out of descriptors) the waits fall back to
  // looking at the flag every few milliseconds.
  std::shared_ptr<EventFdWakeup> wakeup_;
};

}  // namespace tyrn::client
