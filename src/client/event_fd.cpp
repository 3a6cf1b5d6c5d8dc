#include "client/event_fd.h"

#include <errno.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

namespace tyrn::client {

std::expected<std::shared_ptr<EventFdWakeup>, int> EventFdWakeup::create() {
  const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return std::unexpected(errno);
  return std::make_shared<EventFdWakeup>(Fd(fd));
}

void EventFdWakeup::wake() noexcept {
  const std::uint64_t one = 1;
  // EAGAIN means the counter is at its maximum: it is readable already, which is all a
  // wake-up needs.
  while (::write(fd_.get(), &one, sizeof one) < 0 && errno == EINTR) {
  }
}

void EventFdWakeup::clear() noexcept {
  std::uint64_t count = 0;
  while (::read(fd_.get(), &count, sizeof count) < 0 && errno == EINTR) {
  }
}

}  // namespace tyrn::client
