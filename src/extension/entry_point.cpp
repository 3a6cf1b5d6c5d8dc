/*
 * Turns the C++ exception being handled into a Python exception, either set as pending or, for
 * slots that cannot fail, reported through the unraisable hook. Any Python exception already set
 * is taken first and chained as the new one's context, so neither error is lost.
 */
#include "extension/entry_point.h"

#include <exception>
#include <new>
#include <string_view>

namespace tyrn::python {
namespace {

constexpr std::string_view MSG_UNKNOWN = "unknown C++ exception";

// If decoding the text fails, that decoding exception stays set instead of SystemError.
void raise_system_error(std::string_view text) {
  // what() promises no encoding; undecodable bytes must not turn into a second failure.
  PyObject* message =
      PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
  if (message == nullptr) return;
  PyErr_SetObject(PyExc_SystemError, message);
  Py_DECREF(message);
}

}  // namespace

void raise_from_cpp_exception() noexcept {
  PyObject* pending = take_raised_exception();  // strong or null
  // Rethrowing inside try classifies the active exception, so this function works only from inside
  // a catch block.
  try {
    throw;
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& error) {
    raise_system_error(error.what());
  } catch (...) {
    raise_system_error(MSG_UNKNOWN);
  }
  if (pending == nullptr) return;
  PyObject* raised = take_raised_exception();
  if (raised != nullptr)
    PyException_SetContext(raised, pending);  // steals pending
  else
    Py_DECREF(pending);
  restore_raised_exception(raised);
}

void report_cpp_exception_unraisable() noexcept {
  PyObject* pending = take_raised_exception();  // strong or null
  // The exception that was pending is held aside during reporting and restored afterwards.
  raise_from_cpp_exception();
  PyErr_WriteUnraisable(nullptr);
  restore_raised_exception(pending);
}

}  // namespace tyrn::python
