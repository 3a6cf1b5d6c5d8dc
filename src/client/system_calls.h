// The system calls the client makes on files, terminals and wake-ups, in one table that a
// test can replace to play a device or a file system that misbehaves (a stalled mount,
// EINTR, short writes, a line that hangs up) without one.
//
// close() is not in it: Fd closes (and the simulator, which links only the core, shares
// Fd), and nothing the client does depends on what close returns.
//
// Threads: the table is read by every thread of every client; a test replaces it only
// while no client runs, and keeps its own table alive until the last client is gone.
#pragma once

#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <sys/types.h>
#include <time.h>

#include <cstddef>

// Declared only: <termios.h> and the kernel's <asm/termbits.h> (which the baud-rate code
// needs) cannot meet in one translation unit.
struct termios;

namespace tyrn::client {

struct SystemCalls {
  int (*open)(const char* path, int flags);
  ssize_t (*read)(int fd, void* buffer, std::size_t size);
  ssize_t (*write)(int fd, const void* bytes, std::size_t size);
  int (*ppoll)(pollfd* entries, nfds_t count, const timespec* limit, const sigset_t* mask);
  int (*ioctl)(int fd, unsigned long request, void* argument);
  int (*flock)(int fd, int operation);
  int (*tcgetattr)(int fd, termios* attributes);
  int (*tcsetattr)(int fd, int when, const termios* attributes);
  int (*eventfd)(unsigned int initial, int flags);
  int (*nanosleep)(const timespec* request, timespec* left);
};

// The table in force: the real calls unless a test put in its own.
const SystemCalls& system_calls();

// The operating system's own calls, whatever table is in force.
const SystemCalls& real_system_calls();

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

// Makes `call` again for as long as a signal interrupts it (-1 with EINTR); returns the
// first other result.
template <class Call>
auto retry_interrupted(Call call) {
  for (;;) {
    const auto result = call();
    if (result != -1 || errno != EINTR) return result;
  }
}

}  // namespace tyrn::client
