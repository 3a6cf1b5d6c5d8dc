// A wake-up that a poll can watch: an eventfd, written by wake() and read back by whoever
// polls it, so a wait on a descriptor and a wait for a wake-up are one ppoll.
//
// Threads: wake() from any thread; clear() and fd() by the one thread that polls.
#pragma once

#include <expected>
#include <memory>

#include "client/fd.h"
#include "client/wakeup.h"

namespace tyrn::client {

class EventFdWakeup final : public Wakeup {
 public:
  // Fails with the errno of eventfd().
  static std::expected<std::shared_ptr<EventFdWakeup>, int> create();

  void wake() noexcept override;
  // Forgets the wake-ups seen so far; the descriptor stops being readable.
  void clear() noexcept;
  int fd() const { return fd_.get(); }

  explicit EventFdWakeup(Fd fd) : fd_(std::move(fd)) {}

 private:
  Fd fd_;
};

}  // namespace tyrn::client
