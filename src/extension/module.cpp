// Initialisation of the extension module. The module object is made once per process
// and handed out again on every later initialisation; sub-interpreters are refused
// because the classes and the panic exception are shared process-wide.
#include "extension/client_objects.h"
#include "extension/data_packet_object.h"
#include "extension/entry_point.h"
#include "extension/module_types.h"
#include "extension/panic_exception.h"
#include "extension/value_objects.h"

namespace tyrn::python {

ModuleTypes& module_types() {
  static ModuleTypes types;
  return types;
}

namespace {

// m_size 0 rather than -1: the interpreter then calls the init function again on a
// re-import instead of copying a stale module dict, so the checks below always run.
PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "tyrn_client", "", 0, nullptr, nullptr, nullptr, nullptr, nullptr,
};

// Strong reference kept for the life of the process.
PyObject* cached_module = nullptr;

bool create_types() {
  ModuleTypes& types = module_types();
  if (types.client != nullptr) return true;
  // Value classes first: the service classes build objects of them.
  types.device_protocol = create_device_protocol_type();
  if (types.device_protocol == nullptr) return false;
  types.device_info = create_device_info_type();
  types.device_config = create_device_config_type();
  types.calibration_values = create_calibration_values_type();
  types.data_packet = create_data_packet_type();
  types.mock_handle = create_mock_handle_type();
  types.client = create_client_type();
  return types.device_info != nullptr && types.device_config != nullptr &&
         types.calibration_values != nullptr && types.data_packet != nullptr &&
         types.mock_handle != nullptr && types.client != nullptr;
}

// Adds the class under its own name (a new reference; the module types keep theirs).
bool add_type(PyObject* module, PyTypeObject* type) {
  return PyModule_AddType(module, type) == 0;
}

PyObject* init_module() {
  if (PyInterpreterState_Get() != PyInterpreterState_Main()) {
    PyErr_SetString(PyExc_ImportError, "tyrn_client can only be imported in the main interpreter");
    return nullptr;
  }
  if (cached_module != nullptr) return Py_NewRef(cached_module);
  if (!ensure_panic_exception() || !create_types() || !add_telemetry_signal_capsule() ||
      !add_packet_api_capsule()) {
    return nullptr;
  }
  PyObject* module = PyModule_Create(&module_def);
  if (module == nullptr) return nullptr;
  const ModuleTypes& types = module_types();
  bool ok = add_type(module, types.client) && add_type(module, types.mock_handle) &&
            add_type(module, types.data_packet) && add_type(module, types.device_protocol) &&
            add_type(module, types.device_info) && add_type(module, types.device_config) &&
            add_type(module, types.calibration_values) &&
            PyModule_AddStringConstant(module, "__version__", TYRN_VERSION) == 0;
#ifdef Py_GIL_DISABLED
  // Every shared state is guarded by atomics, object locks or the module's own mutexes.
  ok = ok && PyUnstable_Module_SetGIL(module, Py_MOD_GIL_NOT_USED) == 0;
#endif
  if (!ok) {
    Py_DECREF(module);
    return nullptr;
  }
  cached_module = Py_NewRef(module);
  return module;
}

}  // namespace
}  // namespace tyrn::python

PyMODINIT_FUNC PyInit_tyrn_client(void) {
  return tyrn::python::guarded<tyrn::python::init_module>();
}
