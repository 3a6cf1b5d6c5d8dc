// A queue for results that are taken in bursts, as the stream parser's are after every read.
//
// Threads: a queue belongs to one thread at a time, as the parser that holds it does.
#pragma once

#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

namespace tyrn::core {

// A first-in first-out queue on one vector. Taken elements keep their slots until the queue is
// empty; then the storage is reused, so a queue drained after every feed allocates nothing in
// steady state, where a deque allocates on construction and frees and allocates a block every
// few elements.
template <class T>
class DrainQueue {
 public:
  void push(T value) { items_.push_back(std::move(value)); }

  std::optional<T> take() {
    if (next_ == items_.size()) return std::nullopt;
    T value = std::move(items_[next_++]);
    if (next_ == items_.size()) {
      items_.clear();
      next_ = 0;
    }
    return value;
  }

 private:
  std::vector<T> items_;
  std::size_t next_ = 0;
};

}  // namespace tyrn::core
