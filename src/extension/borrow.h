// Run-time borrow checking for objects whose methods need shared or exclusive access.
// The state is one atomic word, so it holds on interpreters without a global lock too.
//
// Threads: a BorrowFlag is shared by every thread that uses its object; a
// BorrowGuard belongs to one call on one thread.
#pragma once

#include "extension/python_api.h"

#include <atomic>
#include <cstdint>

namespace tyrn::python {

inline constexpr const char* MSG_ALREADY_BORROWED = "Already borrowed";
inline constexpr const char* MSG_ALREADY_MUTABLY_BORROWED = "Already mutably borrowed";

// Idle (0), held shared by N calls (N > 0), or held exclusively by one call (-1).
class BorrowFlag {
 public:
  bool try_shared() {
    std::int64_t current = state_.load(std::memory_order_acquire);
    do {
      if (current < 0) return false;
    } while (!state_.compare_exchange_weak(current, current + 1, std::memory_order_acq_rel,
                                           std::memory_order_acquire));
    return true;
  }
  void release_shared() { state_.fetch_sub(1, std::memory_order_release); }

  bool try_exclusive() {
    std::int64_t idle = 0;
    return state_.compare_exchange_strong(idle, -1, std::memory_order_acq_rel,
                                          std::memory_order_acquire);
  }
  void release_exclusive() { state_.store(0, std::memory_order_release); }

 private:
  std::atomic<std::int64_t> state_{0};
};

enum class Access {
  Shared,            // refused with RuntimeError "Already mutably borrowed"
  Exclusive,         // refused with RuntimeError "Already borrowed"
  ExclusiveOrPanic,  // refused with PanicException "Already borrowed" (context manager)
};

// Holds one borrow until the end of its scope; releases it on every exit path.
class BorrowGuard {
 public:
  BorrowGuard() = default;
  ~BorrowGuard() { release(); }
  BorrowGuard(const BorrowGuard&) = delete;
  BorrowGuard& operator=(const BorrowGuard&) = delete;

  // False with the Python exception of `access` set when the borrow is refused.
  bool acquire(BorrowFlag& flag, Access access);

  void release() {
    if (flag_ == nullptr) return;
    if (exclusive_) {
      flag_->release_exclusive();
    } else {
      flag_->release_shared();
    }
    flag_ = nullptr;
  }

 private:
  BorrowFlag* flag_ = nullptr;
  bool exclusive_ = false;
};

}  // namespace tyrn::python
