// Shared layout and attribute plumbing of the mutable value classes (DeviceInfo,
// DeviceConfig, CalibrationValues): a record copy behind a borrow flag.
//
// Threads: any thread may use a value object; reads take the borrow shared and
// writes exclusive, so a read never sees a half-written record.
#pragma once

#include "extension/python_api.h"

#include <new>
#include <utility>

#include "extension/arg_binding.h"
#include "extension/borrow.h"
#include "extension/conversions.h"

namespace tyrn::python {

inline constexpr const char* MSG_CANT_DELETE = "can't delete attribute";

template <typename Record>
struct RecordObject {
  PyObject_HEAD BorrowFlag borrow;
  Record record;
};

template <typename Record>
RecordObject<Record>* as_record_object(PyObject* self) {
  return reinterpret_cast<RecordObject<Record>*>(self);
}

// A new object of `type` holding a copy of `record`; new reference or null.
template <typename Record>
PyObject* new_record_object(PyTypeObject* type, const Record& record) {
  PyObject* object = type->tp_alloc(type, 0);
  if (object == nullptr) return nullptr;
  auto* self = as_record_object<Record>(object);
  new (&self->borrow) BorrowFlag();
  new (&self->record) Record(record);
  return object;
}

template <typename Record>
void record_object_dealloc(PyObject* object) {
  PyTypeObject* type = Py_TYPE(object);
  auto* self = as_record_object<Record>(object);
  self->record.~Record();
  self->borrow.~BorrowFlag();
  type->tp_free(object);
  Py_DECREF(type);  // instances of heap types own a reference to their type
}

// Copies one field out under a shared borrow, then builds its Python value.
template <typename Record, typename Read, typename ToPython>
PyObject* read_record_field(PyObject* object, Read read, ToPython to_python) {
  auto* self = as_record_object<Record>(object);
  BorrowGuard guard;
  if (!guard.acquire(self->borrow, Access::Shared)) return nullptr;
  auto value = read(self->record);
  guard.release();
  return to_python(value);
}

// Converts the new value first (a failed conversion leaves the old one), then stores it
// under an exclusive borrow. Deleting is refused.
template <typename Record, typename Value, typename Convert, typename Write>
int write_record_field(PyObject* object, PyObject* value, const char* name, Convert convert,
                       Write write) {
  if (value == nullptr) {
    PyErr_SetString(PyExc_AttributeError, MSG_CANT_DELETE);
    return -1;
  }
  Value converted{};
  if (!convert(value, converted)) {
    add_argument_prefix(name);
    return -1;
  }
  auto* self = as_record_object<Record>(object);
  BorrowGuard guard;
  if (!guard.acquire(self->borrow, Access::Exclusive)) return -1;
  write(self->record, std::move(converted));
  return 0;
}

}  // namespace tyrn::python
