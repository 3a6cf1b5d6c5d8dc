/*
 * Keeps each thread's interrupt in a thread-local pointer, which waits on that thread read through
 * current_interrupt and interrupt_requested.
 */
#include "client/interrupt.h"

namespace tyrn::client {
namespace {

thread_local Interrupt* installed = nullptr;

}  // namespace

Interrupt* current_interrupt() noexcept {
  return installed;
}

bool interrupt_requested() noexcept {
  return installed != nullptr && installed->requested();
}

// Saves the interrupt it replaces and restores it on destruction, so nested scopes must end in
// reverse order.
InterruptScope::InterruptScope(Interrupt& interrupt) noexcept : previous_(installed) {
  installed = &interrupt;
}

InterruptScope::~InterruptScope() {
  installed = previous_;
}

}  // namespace tyrn::client
