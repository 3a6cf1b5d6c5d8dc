// tyrn._native: C++ that the pure-Python package `tyrn` calls where Python alone is too
// slow, or where it must compute exactly what the library computes. It is not part of
// tyrn_client, whose attributes stay as they are. Each feature's functions come from its
// own source file; this file only gathers them into the module.
#include <vector>

#include "extension/entry_point.h"
#include "extension/native/functions.h"

namespace tyrn::python::native {
namespace {

std::vector<PyMethodDef>& method_table() {
  static std::vector<PyMethodDef> methods = [] {
    std::vector<PyMethodDef> all;
    for (const auto& group : function_groups()) all.insert(all.end(), group.begin(), group.end());
    all.push_back(METHODS_END);
    return all;
  }();
  return methods;
}

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "tyrn._native",
    "C++ helpers of the tyrn package.",
    0,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

PyObject* init_module() {
  module_def.m_methods = method_table().data();
  PyObject* module = PyModule_Create(&module_def);
  if (module == nullptr) return nullptr;
#ifdef Py_GIL_DISABLED
  // The functions share no mutable state.
  if (PyUnstable_Module_SetGIL(module, Py_MOD_GIL_NOT_USED) != 0) {
    Py_DECREF(module);
    return nullptr;
  }
#endif
  return module;
}

}  // namespace
}  // namespace tyrn::python::native

PyMODINIT_FUNC PyInit__native(void) {
  return tyrn::python::guarded<tyrn::python::native::init_module>();
}
