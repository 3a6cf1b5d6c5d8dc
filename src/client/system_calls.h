// The system calls the client makes on files and devices, in one table that a test can
// replace to play a device or a file system that misbehaves (a stalled mount, EINTR, short
// reads) without one.
//
// Threads: the table is read by every thread of every client; a test replaces it only
// while no client runs.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace tyrn::client {

struct SystemCalls {
  int (*open)(const char* path, int flags);
  ssize_t (*read)(int fd, void* buffer, std::size_t size);
};

// The table in force: the real calls unless a test put in its own.
const SystemCalls& system_calls();

// Puts `calls` in force until it goes out of scope; `calls` must outlive it.
class ScopedSystemCalls {
 public:
  explicit ScopedSystemCalls(const SystemCalls& calls);
  ~ScopedSystemCalls();
  ScopedSystemCalls(const ScopedSystemCalls&) = delete;
  ScopedSystemCalls& operator=(const ScopedSystemCalls&) = delete;

 private:
  const SystemCalls* previous_;
};

}  // namespace tyrn::client
