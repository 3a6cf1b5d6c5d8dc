// Turns client failures into Python exceptions.
//
// Threads: called with the interpreter attached, on the thread of the call.
#pragma once

#include "extension/python_api.h"

#include "client/client_error.h"

namespace tyrn::python {

// Broken internal expectations (durations, time arithmetic, thread spawn and join) raise
// PanicException; an interrupted wait the exception its signal handler raised; every other
// failure OSError with the message as its only argument and, when the system gave one, its
// errno in `errno`.
// Returns nullptr for the caller to return.
PyObject* raise_client_error(const client::ClientError& error);

}  // namespace tyrn::python
