// Tells threads other than the client's caller that telemetry is queued for the caller:
// a count of the times a packet landed in the client's empty queue, and waits for that
// count to move on. Whoever waits reads the count before it empties the queue, so a packet
// that lands after the read-out always moves the count past what it read.
//
// Threads: every member from any thread at any time.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "client/duration.h"
#include "client/wakeup.h"

namespace tyrn::client {

class ReadySignal final : public Wakeup {
 public:
  enum class Waited { Moved, TimedOut, Interrupted };

  // Fired by the telemetry channel when a packet lands in its empty queue.
  void wake() noexcept override;
  std::uint64_t count() const;
  // Waits until the count is past `seen` or `deadline` passes; the calling thread's
  // interrupt (interrupt.h) may end it too.
  Waited wait_past(std::uint64_t seen, const Deadline& deadline);

 private:
  // The reader fires wake() for every batch it hands over while the caller keeps up, so
  // with nobody waiting it costs one atomic add; waiters_ changes under mutex_ only.
  std::atomic<std::uint64_t> count_{0};
  std::atomic<int> waiters_{0};
  std::mutex mutex_;
  std::condition_variable moved_;
};

}  // namespace tyrn::client
