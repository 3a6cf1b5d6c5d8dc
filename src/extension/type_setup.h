// Creation of the module's heap types. Every class is shown without a module path:
// `__module__` is "builtins" and `__qualname__` the plain class name.
//
// Threads: called while the module initialises, under the import lock.
#pragma once

#include "extension/python_api.h"

#include <string_view>

namespace tyrn::python {

// Flags that keep a type closed to attribute assignment from Python. Before 3.14 the
// type is created immutable and its class attributes go straight into its dict; from
// 3.14 on it is created open, filled through the ordinary setattr and then frozen.
#if PY_VERSION_HEX >= 0x030E0000
inline constexpr unsigned long IMMUTABLE_TYPE_FLAGS = 0;
#else
inline constexpr unsigned long IMMUTABLE_TYPE_FLAGS = Py_TPFLAGS_IMMUTABLETYPE;
#endif

inline constexpr std::string_view SPEC_NAME_PREFIX = "builtins.";

// The plain class name inside a type's qualified name "builtins.<Name>".
consteval const char* class_name_of(const char* spec_name) {
  if (!std::string_view(spec_name).starts_with(SPEC_NAME_PREFIX)) throw "not a builtins.<Name>";
  return spec_name + SPEC_NAME_PREFIX.size();
}

// A new type from `type_spec`, whose name must be "builtins.<Name>". New reference or null.
PyTypeObject* create_type(PyType_Spec* type_spec);

// Adds a class attribute to a type being set up; does not steal `value`.
bool add_class_attribute(PyTypeObject* type, const char* name, PyObject* value);

// Ends the set-up of a type: from 3.14 on it is frozen against later changes.
bool finish_type(PyTypeObject* type);

}  // namespace tyrn::python
