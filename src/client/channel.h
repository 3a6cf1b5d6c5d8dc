// Unbounded FIFO channels between the caller's thread and the background threads.
//
// Any number of senders, one receiver. Sending never blocks and fails only when the
// receiver is gone. The receiver sees the channel as disconnected only once every
// sender is gone AND the queue is empty, so nothing sent is ever lost to a receiver
// that keeps receiving. Destroying a channel end is what disconnects it.
//
// A channel may carry a wake-up, fired whenever a value lands in an empty queue: that is
// how the reader, waiting on its link, learns that a frame is queued for it. A channel may
// also keep only its newest values, for traffic nobody may ever claim. A producer
// that ends for good while others still hold senders can close the channel, so that a
// receiver waiting on an empty queue learns at once that nothing more will come.
//
// Threads: each end is used by one thread at a time; different ends of one channel may
// be used from different threads concurrently.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "client/duration.h"
#include "client/wakeup.h"

namespace tyrn::client {

enum class RecvError {
  Empty,         // try_recv: nothing queued, senders remain
  Timeout,       // the deadline passed with nothing queued
  Disconnected,  // nothing queued and every sender is gone
  Closed,        // nothing queued and the producer closed the channel
  Interrupted,   // the calling thread's interrupt ended the wait; anything queued stays
};

// How a channel behaves beyond the defaults: unbounded, no wake-up.
struct ChannelOptions {
  WakeupPtr wakeup{};     // fired whenever a value lands in the empty queue
  std::size_t limit = 0;  // when not 0, at most this many values wait; the oldest are dropped
};

namespace detail {

template <class T>
struct ChannelCore {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<T> queue;
  std::size_t senders = 1;
  std::size_t waiting = 0;  // receivers blocked in a wait; senders skip the wake-up otherwise
  bool receiver_alive = true;
  bool closed = false;
  WakeupPtr wakeup{};     // fired when a value lands in an empty queue
  std::size_t limit = 0;  // when not 0, the most values kept; the oldest go first

  void push_locked(T value) {
    if (limit != 0 && queue.size() >= limit) queue.pop_front();
    queue.push_back(std::move(value));
  }
};

}  // namespace detail

template <class T>
class Receiver;

template <class T>
class Sender {
 public:
  // An end that belongs to no channel: every send fails.
  Sender() = default;

  Sender(const Sender& other) : core_(other.core_) {
    if (core_) {
      std::lock_guard lock(core_->mutex);
      ++core_->senders;
    }
  }
  Sender(Sender&& other) noexcept = default;
  Sender& operator=(const Sender& other) {
    if (this != &other) *this = Sender(other);
    return *this;
  }
  Sender& operator=(Sender&& other) noexcept {
    if (this != &other) {
      release();
      core_ = std::move(other.core_);
    }
    return *this;
  }
  ~Sender() { release(); }

  // Queues `value`; false (and `value` dropped) when the receiver is gone. Sending
  // changes the channel, not this end, so a const end can send.
  bool send(T value) const {
    if (!core_) return false;
    std::unique_lock lock(core_->mutex);
    if (!core_->receiver_alive) return false;
    const bool was_empty = core_->queue.empty();
    core_->push_locked(std::move(value));
    notify(lock, was_empty);
    return true;
  }

  // Queues a copy of every value of `values`, in order, under one lock; false (nothing
  // queued) when the receiver is gone.
  template <class Container>
  bool send_all(const Container& values) const {
    if (!core_) return false;
    std::unique_lock lock(core_->mutex);
    if (!core_->receiver_alive) return false;
    if (values.empty()) return true;
    const bool was_empty = core_->queue.empty();
    if (core_->limit == 0) {
      core_->queue.insert(core_->queue.end(), values.begin(), values.end());
    } else {
      for (const auto& value : values) core_->push_locked(value);
    }
    notify(lock, was_empty);
    return true;
  }

  // Nothing more will come from the producer behind this end: a receiver waiting on an
  // empty queue stops waiting with Closed, although other senders may remain. Values
  // already queued are still delivered.
  void close() const {
    if (!core_) return;
    {
      std::lock_guard lock(core_->mutex);
      core_->closed = true;
    }
    core_->ready.notify_all();
  }

  // Whether the receiver is blocked in a wait at this moment. Only a snapshot (the wait may
  // end at once); it lets a test send exactly when a receiver is already waiting.
  bool receiver_waiting() const {
    if (!core_) return false;
    std::lock_guard lock(core_->mutex);
    return core_->waiting > 0;
  }

  // Values sent but not yet taken by the receiver; 0 once the receiver is gone.
  std::size_t queued() const {
    if (!core_) return 0;
    std::lock_guard lock(core_->mutex);
    return core_->receiver_alive ? core_->queue.size() : 0;
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(ChannelOptions options);

  explicit Sender(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {}

  // Wakes a blocked receiver, and the channel's wake-up when the queue was empty: a
  // non-empty queue has already woken whoever drains it, and a drain takes everything.
  void notify(std::unique_lock<std::mutex>& lock, bool was_empty) const {
    const bool wake_receiver = core_->waiting > 0;
    Wakeup* wakeup = was_empty ? core_->wakeup.get() : nullptr;
    lock.unlock();
    if (wake_receiver) core_->ready.notify_one();
    if (wakeup != nullptr) wakeup->wake();
  }

  void release() {
    if (!core_) return;
    bool wake = false;
    {
      std::lock_guard lock(core_->mutex);
      wake = --core_->senders == 0 && core_->waiting > 0;
    }
    if (wake) core_->ready.notify_all();
    core_.reset();
  }

  std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <class T>
class Receiver {
 public:
  // An end that belongs to no channel: it reads as disconnected.
  Receiver() = default;
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  Receiver(Receiver&& other) noexcept = default;
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      release();
      core_ = std::move(other.core_);
    }
    return *this;
  }
  ~Receiver() { release(); }

  // The oldest value without waiting: Empty or Disconnected when there is none.
  std::expected<T, RecvError> try_recv() {
    if (!core_) return std::unexpected(RecvError::Disconnected);
    std::lock_guard lock(core_->mutex);
    return take_locked();
  }

  // Waits as long as it takes; fails only with Disconnected (or Interrupted).
  std::expected<T, RecvError> recv() { return recv_until(Deadline::never()); }

  // Waits until `deadline`; Timeout once it has passed with nothing queued.
  std::expected<T, RecvError> recv_until(const Deadline& deadline) {
    if (!core_) return std::unexpected(RecvError::Disconnected);
    std::unique_lock lock(core_->mutex);
    if (!wait_ready(lock, deadline)) return std::unexpected(RecvError::Interrupted);
    if (!ready_locked()) return std::unexpected(RecvError::Timeout);
    return take_locked();
  }

  // Waits at most `timeout`. When now plus `timeout` cannot be represented, waits
  // without a deadline.
  std::expected<T, RecvError> recv_for(Duration timeout) {
    auto deadline = Deadline::after(timeout);
    if (!deadline) return recv();
    return recv_until(*deadline);
  }

  // Like recv_for, but leaves the value queued: succeeds once anything is queued.
  std::expected<void, RecvError> wait_for(Duration timeout) {
    if (!core_) return std::unexpected(RecvError::Disconnected);
    auto deadline = Deadline::after(timeout);
    std::unique_lock lock(core_->mutex);
    if (!wait_ready(lock, deadline ? *deadline : Deadline::never())) {
      return std::unexpected(RecvError::Interrupted);
    }
    if (!core_->queue.empty()) return {};
    if (core_->senders == 0) return std::unexpected(RecvError::Disconnected);
    return std::unexpected(core_->closed ? RecvError::Closed : RecvError::Timeout);
  }

  // Moves everything queued, oldest first, to the back of `out` without waiting.
  // Returns how many values were moved.
  template <class Container>
  std::size_t drain_into(Container& out) {
    if (!core_) return 0;
    std::deque<T> taken;
    {
      std::lock_guard lock(core_->mutex);
      taken.swap(core_->queue);
    }
    const std::size_t count = taken.size();
    for (auto& value : taken) out.push_back(std::move(value));
    return count;
  }

  // Lifts a close(): the channel waits for values again (a new producer takes over).
  void reopen() {
    if (!core_) return;
    std::lock_guard lock(core_->mutex);
    core_->closed = false;
  }

  // Everything queued, oldest first, without waiting.
  std::vector<T> drain() {
    std::vector<T> out;
    drain_into(out);
    return out;
  }

  // Moves everything queued, oldest first, to the back of `out` without waiting, and
  // loses nothing when memory runs out: the values not yet moved stay queued. Into an
  // empty `out` (the usual case) this is one swap. Returns how many values were moved.
  std::size_t take_all_into(std::deque<T>& out) {
    if (!core_) return 0;
    std::lock_guard lock(core_->mutex);
    auto& queue = core_->queue;
    const std::size_t count = queue.size();
    if (out.empty()) {
      out.swap(queue);
      return count;
    }
    for (; !queue.empty(); queue.pop_front()) out.push_back(std::move(queue.front()));
    return count;
  }

 private:
  template <class U>
  friend std::pair<Sender<U>, Receiver<U>> channel(ChannelOptions options);

  explicit Receiver(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {}

  // Waits until a value is queued, waiting is pointless or `deadline` passes; false when
  // the thread's interrupt ended the wait.
  bool wait_ready(std::unique_lock<std::mutex>& lock, const Deadline& deadline) {
    ++core_->waiting;
    bool interrupted = false;
    while (!ready_locked() && !deadline.passed() && !interrupted) {
      interrupted = !wait_until(core_->ready, lock, deadline);
    }
    --core_->waiting;
    return !interrupted;
  }

  // A value is queued, or waiting would be pointless.
  bool ready_locked() const {
    return !core_->queue.empty() || core_->senders == 0 || core_->closed;
  }

  std::expected<T, RecvError> take_locked() {
    if (core_->queue.empty()) {
      if (core_->senders == 0) return std::unexpected(RecvError::Disconnected);
      return std::unexpected(core_->closed ? RecvError::Closed : RecvError::Empty);
    }
    T value = std::move(core_->queue.front());
    core_->queue.pop_front();
    return value;
  }

  void release() {
    if (!core_) return;
    std::deque<T> dropped;
    {
      std::lock_guard lock(core_->mutex);
      core_->receiver_alive = false;
      dropped.swap(core_->queue);
    }
    core_.reset();
  }

  std::shared_ptr<detail::ChannelCore<T>> core_;
};

// A new channel: its first sender and its receiver.
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(ChannelOptions options = {}) {
  auto core = std::make_shared<detail::ChannelCore<T>>();
  core->wakeup = std::move(options.wakeup);
  core->limit = options.limit;
  return {Sender<T>(core), Receiver<T>(core)};
}

}  // namespace tyrn::client
