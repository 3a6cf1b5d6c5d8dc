#include "client/event_fd.h"

#include <errno.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>

#include "client/system_calls.h"

namespace tyrn::client {

std::expected<std::shared_ptr<EventFdWakeup>, int> EventFdWakeup::create() {
  const int fd =
      retry_interrupted([] { return system_calls().eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); });
  if (fd < 0) return std::unexpected(errno);
  return std::make_shared<EventFdWakeup>(Fd(fd));
}

void EventFdWakeup::wake() noexcept {
  const std::uint64_t one = 1;
  // EAGAIN means the counter is at its maximum: it is readable already, which is all a
  // wake-up needs.
  (void)retry_interrupted([&] { return system_calls().write(fd_.get(), &one, sizeof one); });
}

void EventFdWakeup::clear() noexcept {
  std::uint64_t count = 0;
  (void)retry_interrupted([&] { return system_calls().read(fd_.get(), &count, sizeof count); });
}

}  // namespace tyrn::client
