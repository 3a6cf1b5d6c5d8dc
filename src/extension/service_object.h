// What the service classes TYRNClient and MockDeviceHandle share: each object is bound to
// the thread that made it and guards its native state with a borrow flag, and every method
// enters the same way before it converts its arguments.
//
// Threads: every function runs on the calling thread with the interpreter attached; the
// borrow flag is atomic, and dealloc may run on any thread.
#pragma once

#include "extension/python_api.h"

#include <new>
#include <string>
#include <utility>

#include "extension/borrow.h"
#include "extension/detached.h"
#include "extension/owner_thread.h"

namespace tyrn::python {

// `State` names its class (`CLASS_NAME`), finds its type (`type()`) and holds an
// `OwnerThread owner` and a `BorrowFlag borrow` beside its native object.
template <class State>
struct ServiceObject {
  PyObject_HEAD State state;
};

// A new object of `type` owning a state built from `fields`; bound to the calling thread.
template <class State, class... Fields>
PyObject* new_service_object(PyTypeObject* type, Fields&&... fields) {
  PyObject* object = type->tp_alloc(type, 0);
  if (object == nullptr) return nullptr;
  new (&reinterpret_cast<ServiceObject<State>*>(object)->state)
      State{std::forward<Fields>(fields)..., {}, {}};
  return object;
}

// The receiver's type (a method fetched from the class can be called on anything), the
// owner thread and the borrow. The state, or null with an exception set.
template <class State>
State* enter_call(PyObject* self, Access access, BorrowGuard& guard) {
  if (!PyObject_TypeCheck(self, State::type())) {
    std::string name = type_name(Py_TYPE(self));
    PyErr_Format(PyExc_TypeError, "'%s' object cannot be cast as '%s'", name.c_str(),
                 State::CLASS_NAME);
    return nullptr;
  }
  State* state = &reinterpret_cast<ServiceObject<State>*>(self)->state;
  if (!state->owner.check(State::CLASS_NAME)) return nullptr;
  if (!guard.acquire(state->borrow, access)) return nullptr;
  return state;
}

// Destroys the native state even on a foreign thread (reported, not refused), so its
// threads end and its link is released rather than leaked.
template <class State>
void service_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  State& state = reinterpret_cast<ServiceObject<State>*>(self)->state;
  state.owner.report_foreign_drop(State::CLASS_NAME, type);
  // The native state joins its threads; nothing in it is a Python object.
  detached(OnSignal::Finish, [&] { state.~State(); });
  type->tp_free(self);
  Py_DECREF(type);  // instances of heap types own a reference to their type
}

}  // namespace tyrn::python
