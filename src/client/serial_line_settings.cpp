#include "client/serial_line_settings.h"

#include <asm/termbits.h>
#include <errno.h>
#include <sys/ioctl.h>

#include "client/system_calls.h"

namespace tyrn::client {

int apply_line_settings(int fd, std::uint32_t baud_rate) {
  struct termios2 tio {};
  const auto& calls = system_calls();
  if (retry_interrupted([&] { return calls.ioctl(fd, TCGETS2, &tio); }) != 0) return errno;

  tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
  tio.c_cflag |= CS8;
  tio.c_iflag &= ~static_cast<tcflag_t>(INPCK | IXON | IXOFF | IXANY);
  tio.c_iflag |= IGNPAR;

  // BOTHER takes the rate from c_ospeed/c_ispeed instead of a B-constant, so rates such
  // as 2000000 or 921600 are set exactly. The input rate sits IBSHIFT bits higher.
  tio.c_cflag &= ~static_cast<tcflag_t>(CBAUD | (CBAUD << IBSHIFT));
  tio.c_cflag |= BOTHER | (BOTHER << IBSHIFT);
  tio.c_ospeed = baud_rate;
  tio.c_ispeed = baud_rate;

  if (retry_interrupted([&] { return calls.ioctl(fd, TCSETS2, &tio); }) != 0) return errno;
  return 0;
}

}  // namespace tyrn::client
