// Thread affinity of the client and mock-handle objects: they may only be used, and
// should only be destroyed, on the thread that created them.
//
// Threads: check() runs on the calling thread; report_foreign_drop() on whatever
// thread drops the last reference.
#pragma once

#include "extension/python_api.h"

#include <string>
#include <thread>

namespace tyrn::python {

class OwnerThread {
 public:
  OwnerThread() : id_(std::this_thread::get_id()) {}
  bool is_current() const { return std::this_thread::get_id() == id_; }

  // Raises PanicException "tyrn_client::<class_name> is unsendable, but sent to another
  // thread" when called from a foreign thread; returns whether the caller may go on.
  bool check(const char* class_name) const;

  // Reports RuntimeError "tyrn_client::<class_name> is unsendable, but is being dropped on
  // another thread" through the unraisable-exception hook when called from a foreign
  // thread. Any exception already raised is kept.
  void report_foreign_drop(const char* class_name, PyTypeObject* type) const;

 private:
  std::thread::id id_;
};

}  // namespace tyrn::python
