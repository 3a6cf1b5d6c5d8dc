#include "extension/detached.h"

namespace tyrn::python {

Detached::Detached(OnSignal on_signal) : saved_(PyEval_SaveThread()) {
  if (on_signal == OnSignal::Handle) scope_.emplace(*this);
}

Detached::~Detached() {
  scope_.reset();
  PyEval_RestoreThread(saved_);
}

bool Detached::requested() noexcept {
  PyEval_RestoreThread(saved_);
  // Runs the handlers only on the main thread; elsewhere it returns 0 at once.
  const bool raised = PyErr_CheckSignals() != 0;
  saved_ = PyEval_SaveThread();
  return raised;
}

}  // namespace tyrn::python
