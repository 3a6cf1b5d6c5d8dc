// The one way this package's modules let go of the interpreter while the library waits,
// so that other threads run meanwhile and, on a free-threaded interpreter, the garbage
// collector's stop-the-world pause does not wait for us. The object whose method waits
// stays borrowed by the call (borrow.h) and its owner-thread check has already passed; no
// Python object may be touched while detached, so arguments are converted before and
// results built after.
//
// A wait that handles signals also installs itself as the thread's interrupt
// (client/interrupt.h): every slice of the wait it attaches, runs the pending signal
// handlers, and ends the wait when one raised, that exception then being set for the
// method to return. CPython has no public way to wake a waiting thread on a signal
// without taking over the one wake-up descriptor that asyncio and others own, so the
// slices are how a Ctrl-C is seen.
//
// Threads: a guard belongs to one call on one thread, made with the interpreter attached.
#pragma once

#include "extension/python_api.h"

#include <optional>
#include <utility>

#include "client/interrupt.h"

namespace tyrn::python {

enum class OnSignal {
  Handle,  // the wait ends when a signal handler raises
  Finish,  // the wait always finishes (start, stop, destruction); handlers run after it
};

class Detached final : public client::Interrupt {
 public:
  explicit Detached(OnSignal on_signal);
  ~Detached() override;
  Detached(const Detached&) = delete;
  Detached& operator=(const Detached&) = delete;

  bool requested() noexcept override;

 private:
  PyThreadState* saved_;
  std::optional<client::InterruptScope> scope_;
};

// Runs `call` (which must not touch a Python object) detached from the interpreter and
// hands back its result once attached again.
template <class Call>
decltype(auto) detached(OnSignal on_signal, Call&& call) {
  Detached guard(on_signal);
  return std::forward<Call>(call)();
}

}  // namespace tyrn::python
