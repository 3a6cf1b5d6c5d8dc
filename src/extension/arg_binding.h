// Binding of call arguments to named parameters, driven by one table per method. Every
// parameter is positional-or-keyword; the first `required` ones must be given.
//
// Threads: called with the interpreter attached; the tables are constant, the bound
// slots belong to one call.
#pragma once

#include "extension/python_api.h"

#include <cstddef>
#include <initializer_list>
#include <span>

namespace tyrn::python {

struct Signature {
  const char* function;                // as shown in messages: "TYRNClient.cancel()"
  std::span<const char* const> names;  // parameter names in signature order
  std::size_t required;                // leading parameters without a default
};

// Fills `bound` (one slot per parameter, borrowed references, null where not given) from
// a vectorcall argument list. False with the binding TypeError set.
bool bind_arguments(const Signature& signature, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames, std::span<PyObject*> bound);

// The same for a tuple and an optional keyword dict (the constructor's form).
bool bind_arguments(const Signature& signature, PyObject* args, PyObject* kwargs,
                    std::span<PyObject*> bound);

}  // namespace tyrn::python
