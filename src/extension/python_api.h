// The CPython C API as this module uses it, with stand-ins for calls that only newer
// interpreters have. Every source of the module includes this header first.
//
// Threads: CriticalSection and ProcessLock are for use from any thread with the
// interpreter attached; the other helpers are reentrant.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#if PY_VERSION_HEX < 0x030C0000
#include <structmember.h>
#define Py_T_FLOAT T_FLOAT
#define Py_T_DOUBLE T_DOUBLE
#define Py_READONLY READONLY
#endif

#include <memory>
#include <string>

namespace tyrn::python {

struct DecRef {
  void operator()(PyObject* object) const { Py_DECREF(object); }
};

// A strong reference released on every exit path, a C++ exception's included.
using OwnedObject = std::unique_ptr<PyObject, DecRef>;

// Takes the exception currently raised (a strong reference, normalised), clearing it.
inline PyObject* take_raised_exception() {
#if PY_VERSION_HEX >= 0x030C0000
  return PyErr_GetRaisedException();
#else
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  if (type == nullptr) return nullptr;
  PyErr_NormalizeException(&type, &value, &traceback);
  if (traceback != nullptr) PyException_SetTraceback(value, traceback);
  Py_XDECREF(traceback);
  Py_DECREF(type);
  return value;
#endif
}

// Raises `exception` again; steals the reference.
inline void restore_raised_exception(PyObject* exception) {
#if PY_VERSION_HEX >= 0x030C0000
  PyErr_SetRaisedException(exception);
#else
  if (exception == nullptr) return;
  PyObject* type = Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(exception)));
  PyErr_Restore(type, exception, PyException_GetTraceback(exception));
#endif
}

// The unqualified name of a type, as the interpreter shows it in messages.
inline std::string type_name(PyTypeObject* type) {
  std::string name = type->tp_name;
  auto dot = name.rfind('.');
  return dot == std::string::npos ? name : name.substr(dot + 1);
}

// Holds the per-object lock of a free-threaded interpreter for the scope; with a global
// interpreter lock the lock already serialises every access (and the critical-section
// type exists only in free-threaded builds).
class CriticalSection {
 public:
#ifdef Py_GIL_DISABLED
  explicit CriticalSection(PyObject* object) {
    PyCriticalSection_Begin(&section_, object);
  }
  ~CriticalSection() {
    PyCriticalSection_End(&section_);
  }
#else
  explicit CriticalSection(PyObject*) {}
#endif
  CriticalSection(const CriticalSection&) = delete;
  CriticalSection& operator=(const CriticalSection&) = delete;

 private:
#ifdef Py_GIL_DISABLED
  PyCriticalSection section_;
#endif
};

// A process-wide lock for data shared between threads of the interpreter. Before 3.13 the
// global interpreter lock is held wherever this is used, so it has nothing to do.
class ProcessLock {
 public:
#if PY_VERSION_HEX >= 0x030D0000
  void lock() {
    PyMutex_Lock(&mutex_);
  }
  void unlock() {
    PyMutex_Unlock(&mutex_);
  }
#else
  void lock() {}
  void unlock() {}
#endif

 private:
#if PY_VERSION_HEX >= 0x030D0000
  PyMutex mutex_ = {};
#endif
};

}  // namespace tyrn::python
