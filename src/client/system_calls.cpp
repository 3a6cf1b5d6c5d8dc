/*
 * Keeps one table of the operating system's own calls and an atomic pointer to the table in force.
 * system_calls() reads that pointer on every use, and ScopedSystemCalls swaps in a test's table
 * and puts the previous one back when it is destroyed.
 */
#include "client/system_calls.h"

#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>

namespace tyrn::client {
namespace {

// open and ioctl are variadic, so fixed-argument lambdas adapt them to the table's pointer types.
const SystemCalls REAL_CALLS{
    .open = [](const char* path, int flags) { return ::open(path, flags); },
    .read = ::read,
    .write = ::write,
    .ppoll = ::ppoll,
    .ioctl = [](int fd, unsigned long request,
                void* argument) { return ::ioctl(fd, request, argument); },
    .flock = ::flock,
    .tcgetattr = ::tcgetattr,
    .tcsetattr = ::tcsetattr,
    .eventfd = [](unsigned int initial, int flags) { return ::eventfd(initial, flags); },
    .nanosleep = ::nanosleep,
};

// Acquire and release pair here, so a thread that loads a new pointer also sees the table it
// points to.
std::atomic<const SystemCalls*> in_force{&REAL_CALLS};

}  // namespace

const SystemCalls& system_calls() {
  return *in_force.load(std::memory_order_acquire);
}

const SystemCalls& real_system_calls() {
  return REAL_CALLS;
}

ScopedSystemCalls::ScopedSystemCalls(const SystemCalls& calls)
    : previous_(in_force.exchange(&calls, std::memory_order_acq_rel)) {}

ScopedSystemCalls::~ScopedSystemCalls() {
  in_force.store(previous_, std::memory_order_release);
}

}  // namespace tyrn::client
