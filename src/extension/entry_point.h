// The one door between the interpreter and this module's C++ code. Every function the
// interpreter calls (methods, attribute accessors, type slots, the init function) is
// registered through the helpers below, which wrap it so that no C++ exception crosses
// the C API: std::bad_alloc becomes MemoryError, any other std::exception SystemError
// with its what(), anything else SystemError "unknown C++ exception". The helpers also
// check each function's signature against the slot it fills, which a cast to void*
// would not.
//
// Threads: the wrappers run on whatever thread the interpreter calls from, with it
// attached; they keep no state.
#pragma once

#include "extension/python_api.h"

#include <cxxabi.h>

#include <type_traits>

namespace tyrn::python {

// Every method is a vectorcall method that binds its own arguments.
using FastMethod = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

// Sets the Python exception for the C++ exception being handled; call only inside a
// catch block. An exception already set becomes the new one's context.
void raise_from_cpp_exception() noexcept;

// Reports the C++ exception being handled through the unraisable-exception hook, for
// slots that cannot fail (deallocation). An exception already set is kept.
void report_cpp_exception_unraisable() noexcept;

namespace detail {

template <auto Function, typename Signature = std::remove_pointer_t<decltype(Function)>>
struct Guard;

template <auto Function, typename Result, typename... Args>
struct Guard<Function, Result(Args...)> {
  // Not noexcept: the forced unwinding that ends a thread must pass through.
  static Result call(Args... args) {
    try {
      return Function(args...);
    } catch (abi::__forced_unwind&) {
      throw;  // a thread being ended by the system must keep unwinding
    } catch (...) {
      if constexpr (std::is_void_v<Result>) {
        report_cpp_exception_unraisable();
      } else {
        raise_from_cpp_exception();
        if constexpr (std::is_pointer_v<Result>) {
          return nullptr;
        } else {
          return -1;
        }
      }
    }
  }
};

inline PyCFunction as_method(FastMethod method) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(method));
}

}  // namespace detail

// `Function` behind the exception barrier; same signature.
template <auto Function>
inline constexpr auto guarded = &detail::Guard<Function>::call;

// ---- Method tables ------------------------------------------------------------------

// Entries are made by `method` (function_def.h), from each function's one table.

inline constexpr PyMethodDef METHODS_END = {nullptr, nullptr, 0, nullptr};

// ---- Attributes ---------------------------------------------------------------------

// A read-write attribute; `closure` reaches both functions.
template <getter Get, setter Set>
constexpr PyGetSetDef attribute(const char* name, void* closure = nullptr) {
  return {name, guarded<Get>, guarded<Set>, nullptr, closure};
}

inline constexpr PyGetSetDef ATTRIBUTES_END = {nullptr, nullptr, nullptr, nullptr, nullptr};

// ---- Type slots ---------------------------------------------------------------------

namespace detail {

// The function type the interpreter expects in each slot this module fills.
template <int Slot>
struct SlotFunction;
template <>
struct SlotFunction<Py_tp_new> {
  using type = newfunc;
};
template <>
struct SlotFunction<Py_tp_dealloc> {
  using type = destructor;
};
template <>
struct SlotFunction<Py_tp_repr> {
  using type = reprfunc;
};
template <>
struct SlotFunction<Py_tp_richcompare> {
  using type = richcmpfunc;
};
template <>
struct SlotFunction<Py_nb_int> {
  using type = unaryfunc;
};

}  // namespace detail

// A function slot; a slot id without an entry above, or a function of the wrong type,
// does not compile.
template <int Slot, typename detail::SlotFunction<Slot>::type Function>
PyType_Slot slot() {
  return {Slot, reinterpret_cast<void*>(guarded<Function>)};
}

// The data slots: class docstring and member tables.
inline PyType_Slot doc_slot(const char* doc) {
  return {Py_tp_doc, const_cast<char*>(doc)};
}
inline PyType_Slot table_slot(PyMethodDef* methods) {
  return {Py_tp_methods, methods};
}
inline PyType_Slot table_slot(PyGetSetDef* attributes) {
  return {Py_tp_getset, attributes};
}
inline PyType_Slot table_slot(PyMemberDef* members) {
  return {Py_tp_members, members};
}

inline constexpr PyType_Slot SLOTS_END = {0, nullptr};

}  // namespace tyrn::python
