/*
 * Binds a Python call's arguments to one method's parameter slots, driven by its Signature table.
 * It also rewrites a conversion TypeError so that it names the argument. Both bind_arguments
 * overloads follow the same order: clear every slot, reject surplus positionals, copy positionals
 * in order, place keywords by name, then check that the leading required slots are filled. Each
 * refusal sets a TypeError worded like the interpreter's own and returns false. Slots only borrow
 * their references, which stay valid while the call runs.
 */
#include "extension/arg_binding.h"

#include <string>
#include <vector>

namespace tyrn::python {
namespace {

// Always returns false so callers can return its result directly. The wording gives one count when
// every parameter is required and a range otherwise: with required 1 of 3 names and 4 given, it
// reads "takes from 1 to 3 positional arguments but 4 were given".
bool too_many_positional(const Signature& signature, Py_ssize_t given) {
  const std::size_t total = signature.names.size();
  const char* verb = given == 1 ? "was" : "were";
  if (signature.required == total) {
    PyErr_Format(PyExc_TypeError, "%s takes %zu positional arguments but %zd %s given",
                 signature.function, total, given, verb);
  } else {
    PyErr_Format(PyExc_TypeError, "%s takes from %zu to %zu positional arguments but %zd %s given",
                 signature.function, signature.required, total, given, verb);
  }
  return false;
}

// Places one keyword argument; false with the TypeError set.
bool bind_keyword(const Signature& signature, PyObject* keyword, PyObject* value,
                  std::span<PyObject*> bound) {
  for (std::size_t i = 0; i < signature.names.size(); ++i) {
    // A linear search by name. A keyword that matches no name falls out of the loop into the
    // unexpected-keyword error.
    if (PyUnicode_CompareWithASCIIString(keyword, signature.names[i]) != 0) continue;
    // A slot that is already filled, by a positional or by an earlier keyword, makes this a
    // duplicate.
    if (bound[i] != nullptr) {
      PyErr_Format(PyExc_TypeError, "%s got multiple values for argument '%s'", signature.function,
                   signature.names[i]);
      return false;
    }
    bound[i] = value;
    return true;
  }
  PyErr_Format(PyExc_TypeError, "%s got an unexpected keyword argument '%U'", signature.function,
               keyword);
  return false;
}

bool check_required(const Signature& signature, std::span<PyObject*> bound) {
  std::vector<const char*> missing;
  // Only the first `required` slots are checked. Optional slots may stay null, which the caller
  // reads as "use the default".
  for (std::size_t i = 0; i < signature.required; ++i) {
    if (bound[i] == nullptr) missing.push_back(signature.names[i]);
  }
  if (missing.empty()) return true;
  std::string names;
  // Joins the names in English: two read 'a' and 'b', and three or more take a serial comma, as in
  // 'a', 'b', and 'c'.
  for (std::size_t i = 0; i < missing.size(); ++i) {
    if (i > 0) {
      if (missing.size() == 2) {
        names += " and ";
      } else if (i + 1 == missing.size()) {
        names += ", and ";
      } else {
        names += ", ";
      }
    }
    names += '\'';
    names += missing[i];
    names += '\'';
  }
  PyErr_Format(PyExc_TypeError, "%s missing %zu required positional %s: %s", signature.function,
               missing.size(), missing.size() == 1 ? "argument" : "arguments", names.c_str());
  return false;
}

}  // namespace

bool bind_arguments(const Signature& signature, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames, std::span<PyObject*> bound) {
  // Cleared first so that a null slot always means "not given", even when `bound` held an earlier
  // call's values.
  for (auto& slot : bound) slot = nullptr;
  // Checked before any copy, so positional indexes never exceed the parameter count.
  if (static_cast<std::size_t>(nargs) > signature.names.size()) {
    return too_many_positional(signature, nargs);
  }
  for (Py_ssize_t i = 0; i < nargs; ++i) bound[static_cast<std::size_t>(i)] = args[i];
  if (kwnames != nullptr) {
    const Py_ssize_t count = PyTuple_GET_SIZE(kwnames);
    // In a vectorcall the keyword values follow the positional ones in `args`, so the k-th name in
    // kwnames pairs with args[nargs + k].
    for (Py_ssize_t k = 0; k < count; ++k) {
      // Both borrowed: kwnames and the argument vector outlive the call.
      if (!bind_keyword(signature, PyTuple_GET_ITEM(kwnames, k), args[nargs + k], bound)) {
        return false;
      }
    }
  }
  return check_required(signature, bound);
}

bool bind_arguments(const Signature& signature, PyObject* args, PyObject* kwargs,
                    std::span<PyObject*> bound) {
  for (auto& slot : bound) slot = nullptr;
  const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
  if (static_cast<std::size_t>(nargs) > signature.names.size()) {
    return too_many_positional(signature, nargs);
  }
  for (Py_ssize_t i = 0; i < nargs; ++i) {
    bound[static_cast<std::size_t>(i)] = PyTuple_GET_ITEM(args, i);  // borrowed from args
  }
  if (kwargs != nullptr) {
    PyObject* keyword = nullptr;
    PyObject* value = nullptr;
    Py_ssize_t position = 0;
    // The keyword dict belongs to this call alone, so iterating it needs no lock.
    while (PyDict_Next(kwargs, &position, &keyword, &value)) {
      if (!bind_keyword(signature, keyword, value, bound)) return false;
    }
  }
  return check_required(signature, bound);
}

void add_argument_prefix(const char* name) {
  if (!PyErr_ExceptionMatches(PyExc_TypeError)) return;
  // take_raised_exception clears the error indicator and hands over a reference. Each early return
  // below drops that reference and leaves set whatever exception the failed call raised.
  PyObject* original = take_raised_exception();  // strong
  PyObject* text = PyObject_Str(original);
  if (text == nullptr) {
    Py_DECREF(original);
    return;
  }
  PyObject* message = PyUnicode_FromFormat("argument '%s': %U", name, text);
  Py_DECREF(text);
  if (message == nullptr) {
    Py_DECREF(original);
    return;
  }
  PyObject* replacement = PyObject_CallOneArg(PyExc_TypeError, message);
  Py_DECREF(message);
  if (replacement == nullptr) {
    Py_DECREF(original);
    return;
  }
  // SetContext and SetCause each steal a reference. So `original` gets an extra one for the
  // context, and its own reference goes to the cause.
  PyException_SetContext(replacement, Py_NewRef(original));  // steals
  PyException_SetCause(replacement, original);               // steals
  // PyErr_SetObject takes its own reference to the replacement, so the local one is released right
  // after.
  PyErr_SetObject(PyExc_TypeError, replacement);
  Py_DECREF(replacement);
}

}  // namespace tyrn::python
