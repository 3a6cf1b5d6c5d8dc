// System calls for tests: each call goes to the operating system unless the test put a
// function of its own in its place, which plays what a pseudo-terminal cannot show (EINTR,
// short writes, a full output queue, a refused lock).
//
// While it lives it is the table in force for the whole process: make it before the port or
// client under test, set its entries before any client thread starts, and let it go after
// the last of them has ended. Its functions run on whichever thread makes the call.
#pragma once

#include <termios.h>

#include <atomic>
#include <functional>

#include "client/system_calls.h"

namespace tyrn::client::testing {

class FakeSystemCalls {
 public:
  std::function<int(const char*, int)> open;
  std::function<ssize_t(int, void*, std::size_t)> read;
  std::function<ssize_t(int, const void*, std::size_t)> write;
  std::function<int(pollfd*, nfds_t, const timespec*, const sigset_t*)> ppoll;
  std::function<int(int, unsigned long, void*)> ioctl;
  std::function<int(int, int)> flock;
  std::function<int(int, termios*)> tcgetattr;
  std::function<int(int, int, const termios*)> tcsetattr;
  std::function<int(unsigned int, int)> eventfd;
  std::function<int(const timespec*, timespec*)> nanosleep;

  FakeSystemCalls() : seam_(TABLE) { current.store(this); }
  ~FakeSystemCalls() { current.store(nullptr); }
  FakeSystemCalls(const FakeSystemCalls&) = delete;
  FakeSystemCalls& operator=(const FakeSystemCalls&) = delete;

  // The operating system's calls, for entries that change what they pass on or return.
  static const SystemCalls& real() { return real_system_calls(); }

 private:
  // The entry `member` of the fake in force if it has one, else the real call.
  template <auto Member, auto Real, class... Args>
  static auto call(Args... args) {
    FakeSystemCalls* fake = current.load();
    if (fake != nullptr && fake->*Member) return (fake->*Member)(args...);
    return (real().*Real)(args...);
  }

  static inline std::atomic<FakeSystemCalls*> current{nullptr};

  static const SystemCalls TABLE;

  ScopedSystemCalls seam_;
};

inline const SystemCalls FakeSystemCalls::TABLE{
    .open = &call<&FakeSystemCalls::open, &SystemCalls::open, const char*, int>,
    .read = &call<&FakeSystemCalls::read, &SystemCalls::read, int, void*, std::size_t>,
    .write = &call<&FakeSystemCalls::write, &SystemCalls::write, int, const void*, std::size_t>,
    .ppoll = &call<&FakeSystemCalls::ppoll, &SystemCalls::ppoll, pollfd*, nfds_t, const timespec*,
                   const sigset_t*>,
    .ioctl = &call<&FakeSystemCalls::ioctl, &SystemCalls::ioctl, int, unsigned long, void*>,
    .flock = &call<&FakeSystemCalls::flock, &SystemCalls::flock, int, int>,
    .tcgetattr = &call<&FakeSystemCalls::tcgetattr, &SystemCalls::tcgetattr, int, termios*>,
    .tcsetattr =
        &call<&FakeSystemCalls::tcsetattr, &SystemCalls::tcsetattr, int, int, const termios*>,
    .eventfd = &call<&FakeSystemCalls::eventfd, &SystemCalls::eventfd, unsigned int, int>,
    .nanosleep =
        &call<&FakeSystemCalls::nanosleep, &SystemCalls::nanosleep, const timespec*, timespec*>,
};

}  // namespace tyrn::client::testing
