// Binding of call arguments to named parameters, driven by one table per method, and the
// argument prefix of conversion errors. Every parameter is positional-or-keyword; the first
// `required` ones must be given.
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

// When a TypeError is set, replaces it with "argument '<name>': <message>", the original
// becoming the new exception's cause. Other exceptions stay as they are.
void add_argument_prefix(const char* name);

// Runs one conversion for parameter `name`; on failure prefixes its TypeError.
template <typename Convert, typename Out>
bool convert_argument(const char* name, PyObject* value, Convert convert, Out& out) {
  if (convert(value, out)) return true;
  add_argument_prefix(name);
  return false;
}

}  // namespace tyrn::python
