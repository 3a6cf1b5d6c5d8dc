#include "extension/error_mapping.h"

#include "extension/panic_exception.h"

namespace tyrn::python {

PyObject* raise_client_error(const client::ClientError& error) {
  if (error.is_internal()) return raise_panic(error.message);
  if (error.kind == client::ClientError::Kind::Interrupted) {
    // The signal handler that ended the wait raised already; that exception is the answer.
    if (PyErr_Occurred() == nullptr) PyErr_SetNone(PyExc_KeyboardInterrupt);
    return nullptr;
  }
  PyObject* text = PyUnicode_DecodeUTF8(error.message.data(),
                                        static_cast<Py_ssize_t>(error.message.size()), "replace");
  if (text == nullptr) return nullptr;
  // A single str argument: errno and strerror stay None.
  PyObject* exception = PyObject_CallOneArg(PyExc_OSError, text);
  Py_DECREF(text);
  if (exception == nullptr) return nullptr;
  PyErr_SetObject(PyExc_OSError, exception);
  Py_DECREF(exception);
  return nullptr;
}

}  // namespace tyrn::python
