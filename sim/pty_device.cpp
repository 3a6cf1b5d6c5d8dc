/*
 * Creates and drives the simulator's end of a pseudo-terminal. open sets up a master, unlocks and
 * opens its slave, makes the slave raw and the master non-blocking, and returns at the first error
 * with the failing call's name. read_some and write_some retry after signals and report an empty
 * or full terminal as 0 bytes, not an error. The slave calls query and flush its input queue,
 * which holds what the simulator wrote and the client has not read.
 */
#include "sim/pty_device.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace tyrn::sim {

namespace {

std::string system_error(const char* call) {
  return std::string(call) + ": " + std::strerror(errno);
}

}  // namespace

std::expected<PtyDevice, std::string> PtyDevice::open() {
  client::Fd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!master) return std::unexpected(system_error("posix_openpt"));
  if (::grantpt(master.get()) != 0) return std::unexpected(system_error("grantpt"));
  if (::unlockpt(master.get()) != 0) return std::unexpected(system_error("unlockpt"));

  // ptsname_r fails rather than truncating when the slave's name does not fit in 128 bytes.
  std::array<char, 128> name{};
  if (::ptsname_r(master.get(), name.data(), name.size()) != 0) {
    return std::unexpected(system_error("ptsname_r"));
  }
  std::string slave_path(name.data());

  client::Fd slave(::open(slave_path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!slave) return std::unexpected(system_error("open slave"));
  termios settings{};
  if (::tcgetattr(slave.get(), &settings) != 0) return std::unexpected(system_error("tcgetattr"));
  ::cfmakeraw(&settings);
  // CLOCAL makes the slave ignore modem control lines, and CREAD keeps its receiver enabled.
  settings.c_cflag |= CREAD | CLOCAL;
  if (::tcsetattr(slave.get(), TCSANOW, &settings) != 0) {
    return std::unexpected(system_error("tcsetattr"));
  }

  // A non-blocking master is what lets read_some and write_some return 0 instead of stalling the
  // main loop.
  const int flags = ::fcntl(master.get(), F_GETFL);
  if (flags < 0 || ::fcntl(master.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    return std::unexpected(system_error("fcntl"));
  }
  return PtyDevice(std::move(master), std::move(slave), std::move(slave_path));
}

std::expected<std::size_t, std::string> PtyDevice::read_some(std::span<std::uint8_t> buffer) {
  for (;;) {
    const ssize_t count = ::read(master_.get(), buffer.data(), buffer.size());
    if (count >= 0) return static_cast<std::size_t>(count);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    return std::unexpected(system_error("read"));
  }
}

std::expected<std::size_t, std::string> PtyDevice::write_some(std::span<const std::uint8_t> bytes) {
  for (;;) {
    const ssize_t count = ::write(master_.get(), bytes.data(), bytes.size());
    if (count >= 0) return static_cast<std::size_t>(count);
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    return std::unexpected(system_error("write"));
  }
}

std::size_t PtyDevice::unread_by_client() const {
  int queued = 0;
  // A missing slave or a failed query counts as nothing unread.
  if (!slave_ || ::ioctl(slave_.get(), TIOCINQ, &queued) != 0 || queued < 0) return 0;
  return static_cast<std::size_t>(queued);
}

void PtyDevice::discard_unread() {
  if (slave_) ::tcflush(slave_.get(), TCIFLUSH);
}

void PtyDevice::close() {
  master_.reset();
  slave_.reset();
}

}  // namespace tyrn::sim
