// Method-table plumbing shared by the classes: every method is a vectorcall method that
// binds its own arguments.
#pragma once

#include "python/python_api.h"

namespace tyrn::python {

using FastMethod = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

inline PyCFunction as_method(FastMethod method) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(method));
}

inline constexpr int FAST_METHOD_FLAGS = METH_FASTCALL | METH_KEYWORDS;

}  // namespace tyrn::python
