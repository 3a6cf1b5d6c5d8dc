#include "extension/owner_thread.h"

#include "extension/panic_exception.h"

namespace tyrn::python {
namespace {

std::string type_path(const char* class_name) {
  return std::string("tyrn_client::") + class_name;
}

}  // namespace

bool OwnerThread::check(const char* class_name) const {
  if (is_current()) return true;
  raise_panic(type_path(class_name) + " is unsendable, but sent to another thread");
  return false;
}

void OwnerThread::report_foreign_drop(const char* class_name, PyTypeObject* type) const {
  if (is_current()) return;
  PyObject* pending = take_raised_exception();  // strong or null
  std::string message =
      type_path(class_name) + " is unsendable, but is being dropped on another thread";
  PyErr_SetString(PyExc_RuntimeError, message.c_str());
  // The dying object itself must not reach the hook (it could be kept alive there);
  // its type names the culprit instead.
  PyErr_WriteUnraisable(reinterpret_cast<PyObject*>(type));
  restore_raised_exception(pending);
}

}  // namespace tyrn::python
