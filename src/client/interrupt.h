// A seam through which the code that called into the client can end the client's long
// waits early: the Python layer does, when a signal handler must run. A wait on the
// calling thread asks the interrupt installed for that thread between slices of at most
// INTERRUPT_SLICE; a thread with none installed (every background thread) waits as before.
//
// Threads: an InterruptScope, and the Interrupt it installs, belong to the thread that
// made the scope; only that thread's waits see it.
#pragma once

#include <chrono>

namespace tyrn::client {

class Interrupt {
 public:
  virtual ~Interrupt() = default;
  // Asked by a wait every slice, with no lock of the client held. True ends the wait
  // with the interrupted failure; what the wait had not taken yet stays queued.
  virtual bool requested() noexcept = 0;
};

// Well inside the 50 ms in which a Ctrl-C should be seen, and rare enough to cost nothing.
inline constexpr std::chrono::milliseconds INTERRUPT_SLICE{20};

// The interrupt of the calling thread, or null.
Interrupt* current_interrupt() noexcept;

// Whether the calling thread has an interrupt and it asks to end the wait now.
bool interrupt_requested() noexcept;

// Installs `interrupt` for the calling thread until the scope ends.
class InterruptScope {
 public:
  explicit InterruptScope(Interrupt& interrupt) noexcept;
  ~InterruptScope();
  InterruptScope(const InterruptScope&) = delete;
  InterruptScope& operator=(const InterruptScope&) = delete;

 private:
  Interrupt* previous_;
};

}  // namespace tyrn::client
