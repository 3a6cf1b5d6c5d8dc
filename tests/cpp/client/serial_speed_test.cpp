// Line settings of an opened port as the kernel reports them through termios2. Kept in
// its own file: <asm/termbits.h> cannot share a translation unit with <termios.h>.
#include <asm/termbits.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/ioctl.h>

#include <string>

#include "client/serial_port.h"

namespace tyrn::client {
namespace {

// A pseudo-terminal pair; the master end is only kept open.
struct Pty {
  Fd master;
  std::string slave_path;
  Pty() {
    master = Fd(posix_openpt(O_RDWR | O_NOCTTY));
    char name[128] = {};
    if (!master || grantpt(master.get()) != 0 || unlockpt(master.get()) != 0 ||
        ptsname_r(master.get(), name, sizeof name) != 0) {
      master.reset();
      return;
    }
    slave_path = name;
  }
};

TEST(SerialPortSettings, OpeningAppliesRawEightNOneAndTheExactBaudRate) {
  for (std::uint32_t baud : {2'000'000u, 921'600u, 9'600u}) {
    Pty pty;
    ASSERT_TRUE(pty.master);
    auto port = SerialPort::open(pty.slave_path, baud, Duration::from_millis(100));
    ASSERT_TRUE(port) << port.error().message;
    struct termios2 tio {};
    ASSERT_EQ(ioctl((*port)->native_handle(), TCGETS2, &tio), 0);

    EXPECT_EQ(tio.c_ospeed, baud);
    EXPECT_EQ(tio.c_ispeed, baud);
    EXPECT_EQ(tio.c_cflag & CBAUD, static_cast<tcflag_t>(BOTHER)) << baud;
    EXPECT_EQ(tio.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(tio.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
    EXPECT_EQ(tio.c_cflag & (CREAD | CLOCAL), static_cast<tcflag_t>(CREAD | CLOCAL));
    EXPECT_TRUE(tio.c_iflag & IGNPAR);
    EXPECT_EQ(tio.c_iflag & (INPCK | IXON | IXOFF | IXANY | ICRNL | ISTRIP), 0u);
    EXPECT_EQ(tio.c_oflag & OPOST, 0u);
    EXPECT_EQ(tio.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
    EXPECT_EQ(tio.c_cc[VMIN], 1);
    EXPECT_EQ(tio.c_cc[VTIME], 0);
  }
}

}  // namespace
}  // namespace tyrn::client
