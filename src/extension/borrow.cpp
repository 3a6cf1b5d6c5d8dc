/*
 * Takes one borrow on a BorrowFlag for a guard, turning a refusal into the Python exception that
 * its Access value names.
 */
#include "extension/borrow.h"

#include "extension/panic_exception.h"

namespace tyrn::python {

bool BorrowGuard::acquire(BorrowFlag& flag, Access access) {
  // Any borrow the guard already holds is released first, so acquiring again never leaves a count
  // behind.
  release();
  if (access == Access::Shared) {
    if (!flag.try_shared()) {
      PyErr_SetString(PyExc_RuntimeError, MSG_ALREADY_MUTABLY_BORROWED);
      return false;
    }
    exclusive_ = false;
  } else {
    if (!flag.try_exclusive()) {
      if (access == Access::ExclusiveOrPanic) {
        raise_panic(MSG_ALREADY_BORROWED);
      } else {
        PyErr_SetString(PyExc_RuntimeError, MSG_ALREADY_BORROWED);
      }
      return false;
    }
    exclusive_ = true;
  }
  flag_ = &flag;
  return true;
}

}  // namespace tyrn::python
