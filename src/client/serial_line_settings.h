// Character format, flow control and an arbitrary baud rate, applied through the
// kernel's termios2 interface. Kept apart because <asm/termbits.h>, which defines it,
// cannot share a translation unit with <termios.h>.
//
// Threads: reentrant; the descriptor is the calling thread's to configure.
#pragma once

#include <cstdint>

namespace tyrn::client {

// 8 data bits, no parity (IGNPAR set, INPCK cleared), 1 stop bit, no RTS/CTS and no
// XON/XOFF, `baud_rate` for input and output, in one attribute write. Returns 0 or errno.
int apply_line_settings(int fd, std::uint32_t baud_rate);

}  // namespace tyrn::client
