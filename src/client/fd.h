// A move-only owner of a file descriptor; -1 means empty.
//
// Threads: an Fd is owned by one thread at a time and moves between threads with
// its owner (a port, the log file of a stream thread).
#pragma once

#include <unistd.h>

#include <utility>

namespace tyrn::client {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

  // Closes the descriptor now. A close interrupted by a signal is not retried: on Linux
  // the descriptor is released either way.
  void reset() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

}  // namespace tyrn::client
