// A way for other threads to end a wait on the client's link at once: queueing a command
// or a mock frame, and a stop request, all wake the reader through one.
//
// Threads: wake() may be called from any thread at any time; the waiting side belongs to
// the one thread that uses the link.
#pragma once

#include <memory>

namespace tyrn::client {

class Wakeup {
 public:
  virtual ~Wakeup() = default;
  // Ends the link's current wait, or the next one if nobody waits now. Wake-ups that come
  // before the wait sees them count as one.
  virtual void wake() noexcept = 0;
};

using WakeupPtr = std::shared_ptr<Wakeup>;

}  // namespace tyrn::client
