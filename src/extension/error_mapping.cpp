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
  // The text stays the only argument, so `args` and `str()` are as they always were; the
  // errno is set afterwards, and strerror left None, because OSError shows
  // "[Errno N] strerror" as soon as both are set.
  PyObject* exception = PyObject_CallOneArg(PyExc_OSError, text);
  Py_DECREF(text);
  if (exception == nullptr) return nullptr;
  if (error.os_errno != 0) {
    PyObject* number = PyLong_FromLong(error.os_errno);
    const int set = number == nullptr ? -1 : PyObject_SetAttrString(exception, "errno", number);
    Py_XDECREF(number);
    if (set != 0) {
      Py_DECREF(exception);
      return nullptr;
    }
  }
  PyErr_SetObject(PyExc_OSError, exception);
  Py_DECREF(exception);
  return nullptr;
}

}  // namespace tyrn::python
