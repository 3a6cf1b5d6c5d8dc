/*
 * Creates, once per process, a PanicException class derived directly from BaseException and a
 * support module that holds it, registered in sys.modules under RUNTIME_MODULE_NAME.
 * add_runtime_capsule then hangs capsules on that same module, so ensure_panic_exception must have
 * succeeded first. raise_panic reads the stored class, so it also depends on that earlier call.
 */
#include "extension/panic_exception.h"

#include <string>

namespace tyrn::python {
namespace {

// Strong reference owned by the process; the class is never destroyed.
PyObject* panic_type = nullptr;

constexpr const char* PANIC_DOC =
    "Raised when an expectation of tyrn_client's own code does not hold (an invalid "
    "duration, a time overflow, use from a foreign thread, a thread the system refused to "
    "create). Derives from BaseException.";

}  // namespace

bool ensure_panic_exception() {
  // A second call returns at once, so the class and module are made only once.
  if (panic_type != nullptr) return true;
  // The qualified name sets the class's `__module__` to the support module's name.
  std::string qualified = std::string(RUNTIME_MODULE_NAME) + ".PanicException";
  PyObject* type =
      PyErr_NewExceptionWithDoc(qualified.c_str(), PANIC_DOC, PyExc_BaseException, nullptr);
  if (type == nullptr) return false;
  // The module is built here rather than imported, and it exists only through its entry in
  // sys.modules.
  PyObject* module = PyModule_New(RUNTIME_MODULE_NAME);
  if (module == nullptr) {
    Py_DECREF(type);
    return false;
  }
  PyObject* modules = PyImport_GetModuleDict();  // borrowed
  // PyModule_AddObjectRef does not steal `type`, so this function still holds its own reference to
  // keep in panic_type.
  bool ok = PyModule_AddObjectRef(module, "PanicException", type) == 0 &&
            PyDict_SetItemString(modules, RUNTIME_MODULE_NAME, module) == 0;
  Py_DECREF(module);  // sys.modules keeps it
  if (!ok) {
    Py_DECREF(type);
    return false;
  }
  // The reference from PyErr_NewExceptionWithDoc is kept for the life of the process.
  panic_type = type;
  return true;
}

bool add_runtime_capsule(const char* attribute, const void* api, const char* capsule_name) {
  PyObject* runtime =
      PyDict_GetItemString(PyImport_GetModuleDict(), RUNTIME_MODULE_NAME);  // borrowed
  if (runtime == nullptr) {
    PyErr_SetString(PyExc_ImportError, "tyrn_client's runtime module is missing");
    return false;
  }
  // The capsule only lends the table out; nobody writes through the pointer.
  PyObject* capsule = PyCapsule_New(const_cast<void*>(api), capsule_name, nullptr);
  if (capsule == nullptr) return false;
  // Setting the attribute takes its own reference, so this one is dropped either way.
  const bool added = PyObject_SetAttrString(runtime, attribute, capsule) == 0;
  Py_DECREF(capsule);
  return added;
}

PyObject* raise_panic(std::string_view message) {
  PyObject* text =
      PyUnicode_FromStringAndSize(message.data(), static_cast<Py_ssize_t>(message.size()));
  if (text == nullptr) return nullptr;
  // The instance is built explicitly and then raised with PyErr_SetObject; panic_type must already
  // be set by ensure_panic_exception.
  PyObject* exception = PyObject_CallOneArg(panic_type, text);
  Py_DECREF(text);
  if (exception == nullptr) return nullptr;
  PyErr_SetObject(panic_type, exception);
  Py_DECREF(exception);
  return nullptr;
}

}  // namespace tyrn::python
