// Background threads with a result, created and joined through POSIX threads so that
// both failures come back as values.
//
// The body runs inside a catch-all: an exception never leaves a thread; the thread then
// ends abnormally and join() reports that instead of a result.
//
// Threads: a handle is owned and used by one thread at a time (normally the client's
// caller thread); is_finished() may be asked at any time.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "client/client_error.h"
#include "client/os_error.h"

namespace tyrn::client {

// The thread's body threw instead of returning.
struct AbnormalEnd {
  std::string what;  // the exception's text, when it had one
};

// Describes a caught exception without letting anything escape.
inline AbnormalEnd abnormal_end_of(std::exception_ptr error) noexcept {
  try {
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      return AbnormalEnd{e.what()};
    } catch (...) {
      return AbnormalEnd{"unknown exception"};
    }
  } catch (...) {
    // Copying the text ran out of memory; the end is still reported as abnormal, only
    // without its description.
    return AbnormalEnd{};
  }
}

template <class T>
using ThreadResult = std::expected<T, AbnormalEnd>;

struct SpawnOptions {
  std::size_t stack_size = 0;  // 0: the system's default
};

template <class T>
class JoinHandle {
 public:
  JoinHandle(const JoinHandle&) = delete;
  JoinHandle& operator=(const JoinHandle&) = delete;
  JoinHandle(JoinHandle&& other) noexcept
      : thread_(other.thread_),
        joinable_(std::exchange(other.joinable_, false)),
        shared_(std::move(other.shared_)) {}
  JoinHandle& operator=(JoinHandle&& other) noexcept {
    if (this != &other) {
      wait_quietly();
      thread_ = other.thread_;
      joinable_ = std::exchange(other.joinable_, false);
      shared_ = std::move(other.shared_);
    }
    return *this;
  }
  // A handle dropped without join() still waits for its thread, so that no thread
  // outlives what its owner handed it.
  ~JoinHandle() { wait_quietly(); }

  // Runs `body` on a new thread. Fails with the spawn-failed kind.
  template <class F>
  static std::expected<JoinHandle, ClientError> spawn(F body, SpawnOptions options = {}) {
    auto shared = std::make_shared<Shared>();
    auto start = std::make_unique<Start<F>>(shared, std::move(body));
    return launch(std::move(shared), start, options);
  }

  // As spawn(), but `task` is moved from only when the thread was created: on failure the
  // caller still has everything it meant to hand over. `F` must be move-assignable.
  template <class F>
  static std::expected<JoinHandle, ClientError> spawn_keeping(F& task, SpawnOptions options = {}) {
    auto shared = std::make_shared<Shared>();
    auto start = std::make_unique<Start<F>>(shared, std::move(task));
    auto handle = launch(std::move(shared), start, options);
    if (!handle) task = std::move(start->body);
    return handle;
  }

  // True once the body has returned or thrown.
  bool is_finished() const { return shared_ && shared_->finished.load(std::memory_order_acquire); }

  // Waits until the body has returned or thrown, at most `limit`. True when it has.
  bool wait_for(std::chrono::nanoseconds limit) const {
    if (!shared_) return true;
    std::unique_lock lock(shared_->mutex);
    return shared_->ended.wait_for(lock, limit, [&] { return is_finished(); });
  }

  // Leaves the thread to end on its own, and its result with it.
  void detach() && {
    if (joinable_) pthread_detach(thread_);
    joinable_ = false;
    shared_.reset();
  }

  // Waits for the thread and hands over its result, or AbnormalEnd when the body threw.
  // Fails with the join-failed kind; the thread is then left to end on its own.
  std::expected<ThreadResult<T>, ClientError> join() && {
    if (!joinable_) {
      return std::unexpected(join_failed(os_error_text(EINVAL)));
    }
    joinable_ = false;
    // No thread of the client holds its own handle, but POSIX only says the system "may"
    // refuse a self-join (under ThreadSanitizer it aborts instead), so it is refused here.
    const int rc =
        pthread_equal(thread_, pthread_self()) ? EDEADLK : pthread_join(thread_, nullptr);
    if (rc != 0) {
      pthread_detach(thread_);
      shared_.reset();
      return std::unexpected(join_failed(os_error_text(rc)));
    }
    auto shared = std::move(shared_);
    if (!shared->result) {
      return std::expected<ThreadResult<T>, ClientError>(
          std::in_place, std::unexpect, AbnormalEnd{"thread ended without a result"});
    }
    return std::expected<ThreadResult<T>, ClientError>(std::in_place, std::move(*shared->result));
  }

 private:
  struct Shared {
    std::optional<ThreadResult<T>> result;
    std::atomic<bool> finished{false};
    std::mutex mutex;  // for waiting on `ended` only
    std::condition_variable ended;
  };
  template <class F>
  struct Start {
    Start(std::shared_ptr<Shared> shared_state, F&& body_fn)
        : shared(std::move(shared_state)), body(std::move(body_fn)) {}
    std::shared_ptr<Shared> shared;
    F body;
  };

  // Creates the thread; on success the thread owns `start` and it is released here.
  template <class F>
  static std::expected<JoinHandle, ClientError> launch(std::shared_ptr<Shared> shared,
                                                       std::unique_ptr<Start<F>>& start,
                                                       SpawnOptions options) {
    pthread_attr_t attr;
    int rc = pthread_attr_init(&attr);
    if (rc != 0) return spawn_failure(rc);
    if (options.stack_size != 0) rc = pthread_attr_setstacksize(&attr, options.stack_size);
    pthread_t thread{};
    if (rc == 0) rc = pthread_create(&thread, &attr, &JoinHandle::trampoline<F>, start.get());
    pthread_attr_destroy(&attr);
    if (rc != 0) return spawn_failure(rc);
    start.release();
    return JoinHandle(thread, std::move(shared));
  }

  static std::unexpected<ClientError> spawn_failure(int rc) {
    return std::unexpected(spawn_failed(os_error_text(rc)));
  }

  JoinHandle(pthread_t thread, std::shared_ptr<Shared> shared)
      : thread_(thread), joinable_(true), shared_(std::move(shared)) {}

  template <class F>
  static void* trampoline(void* raw) {
    std::unique_ptr<Start<F>> start(static_cast<Start<F>*>(raw));
    auto shared = std::move(start->shared);
    try {
      shared->result.emplace(start->body());
    } catch (...) {
      shared->result.emplace(std::unexpected(abnormal_end_of(std::current_exception())));
    }
    // The body's captures go before the thread reports itself finished.
    start.reset();
    {
      std::lock_guard lock(shared->mutex);
      shared->finished.store(true, std::memory_order_release);
    }
    shared->ended.notify_all();
    return nullptr;
  }

  void wait_quietly() noexcept {
    if (joinable_) {
      joinable_ = false;
      if (pthread_equal(thread_, pthread_self()) || pthread_join(thread_, nullptr) != 0) {
        pthread_detach(thread_);
      }
    }
    shared_.reset();
  }

  pthread_t thread_{};
  bool joinable_ = false;
  std::shared_ptr<Shared> shared_;
};

// Runs `body` on a new thread; the result type is what `body` returns.
template <class F>
auto spawn(F body, SpawnOptions options = {})
    -> std::expected<JoinHandle<std::invoke_result_t<F&>>, ClientError> {
  return JoinHandle<std::invoke_result_t<F&>>::spawn(std::move(body), options);
}

}  // namespace tyrn::client
