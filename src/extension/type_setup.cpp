#include "extension/type_setup.h"

namespace tyrn::python {

PyTypeObject* create_type(PyType_Spec* type_spec) {
  return reinterpret_cast<PyTypeObject*>(PyType_FromSpec(type_spec));
}

bool add_class_attribute(PyTypeObject* type, const char* name, PyObject* value) {
#if PY_VERSION_HEX >= 0x030E0000
  return PyObject_SetAttrString(reinterpret_cast<PyObject*>(type), name, value) == 0;
#else
  // The type is immutable already; its own dict is still ours to fill while it is set up.
  if (PyDict_SetItemString(type->tp_dict, name, value) != 0) return false;
  PyType_Modified(type);
  return true;
#endif
}

bool finish_type(PyTypeObject* type) {
#if PY_VERSION_HEX >= 0x030E0000
  return PyType_Freeze(type) == 0;
#else
  (void)type;
  return true;
#endif
}

}  // namespace tyrn::python
