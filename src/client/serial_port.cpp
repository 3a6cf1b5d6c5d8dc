#include "client/serial_port.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>

#include "client/device_client.h"
#include "client/os_error.h"
#include "client/serial_line_settings.h"
#include "client/system_calls.h"

namespace tyrn::client {
namespace {

constexpr std::string_view TIMED_OUT_TEXT = "Operation timed out";
constexpr short HANGUP_EVENTS = POLLHUP | POLLERR | POLLNVAL;

LinkError timed_out() {
  return LinkError{LinkError::Kind::TimedOut, std::string(TIMED_OUT_TEXT)};
}
LinkError disconnected() {
  return LinkError{LinkError::Kind::Disconnected,
                   std::string(fixed_text(ClientError::Kind::LinkDisconnected))};
}
LinkError os_failure(int errnum) {
  return LinkError{errnum == ETIMEDOUT ? LinkError::Kind::TimedOut : LinkError::Kind::Other,
                   os_error_text(errnum), errnum};
}

timespec to_timespec(std::chrono::nanoseconds span) {
  const auto count = span.count();
  return timespec{static_cast<time_t>(count / 1'000'000'000),
                  static_cast<long>(count % 1'000'000'000)};
}

// Waits for `events` on `fd` until `timeout` has passed on `clock`, resuming after
// signals. The revents, 0 on time-out, or the failure's errno.
std::expected<short, int> wait_for(int fd, short events, Duration timeout, Clock& clock) {
  auto deadline = Deadline::after(timeout, clock);
  for (;;) {
    pollfd entry{fd, events, 0};
    timespec left{};
    const timespec* limit = nullptr;
    if (deadline) {
      left = to_timespec(deadline->remaining());
      limit = &left;
    }
    const int ready = system_calls().ppoll(&entry, 1, limit, nullptr);
    if (ready > 0) return entry.revents;
    if (ready == 0) return static_cast<short>(0);
    if (errno != EINTR) return std::unexpected(errno);
    if (deadline && deadline->passed()) return static_cast<short>(0);
  }
}

ClientError open_failure(const std::string& port_name, int errnum) {
  switch (errnum) {
    case ENOENT:
    case ENODEV:
    case ENXIO:
      return port_not_found(port_name, errnum);
    case EACCES:
    case EPERM:
      return port_permission_denied(port_name, errnum);
    default:
      return port_open_failed(port_name, os_error_message(errnum), errnum);
  }
}

// The ioctl `request` on `fd`, made again when a signal interrupts it. 0 or -1 (errno).
int control(int fd, unsigned long request, void* argument = nullptr) {
  return retry_interrupted([&] { return system_calls().ioctl(fd, request, argument); });
}

// Sets or clears DTR. Returns 0 or errno.
int set_dtr(int fd, bool level) {
  int bits = TIOCM_DTR;
  return control(fd, level ? TIOCMBIS : TIOCMBIC, &bits) == 0 ? 0 : errno;
}

}  // namespace

std::expected<std::unique_ptr<SerialPort>, ClientError> SerialPort::open(
    const std::string& port_name, std::uint32_t baud_rate, Duration timeout, Clock& clock) {
  if (port_name.find('\0') != std::string::npos)
    return std::unexpected(open_failure(port_name, EINVAL));

  auto wakeup = EventFdWakeup::create();
  if (!wakeup) return std::unexpected(open_failure(port_name, wakeup.error()));
  const auto& calls = system_calls();
  const int raw_fd = retry_interrupted(
      [&] { return calls.open(port_name.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK); });
  if (raw_fd < 0) return std::unexpected(open_failure(port_name, errno));
  // From here on, every failure path destroys the port, which leaves exclusive mode and
  // closes the descriptor.
  std::unique_ptr<SerialPort> port(new SerialPort(Fd(raw_fd), timeout, clock, std::move(*wakeup)));
  const int fd = port->native_handle();

  int already_exclusive = 0;
  if (control(fd, TIOCGEXCL, &already_exclusive) != 0) already_exclusive = 0;
  if (control(fd, TIOCEXCL) != 0) return std::unexpected(open_failure(port_name, errno));
  port->leave_exclusive_ = already_exclusive == 0;
  // Exclusive mode does not stop a privileged process from opening the port a second
  // time; the advisory lock does, between processes that take it.
  if (retry_interrupted([&] { return calls.flock(fd, LOCK_EX | LOCK_NB); }) != 0) {
    if (errno == EWOULDBLOCK) return std::unexpected(port_busy(port_name));
    return std::unexpected(open_failure(port_name, errno));
  }

  const auto get_attributes = [&](termios& attributes) {
    return retry_interrupted([&] { return calls.tcgetattr(fd, &attributes); });
  };
  termios wanted{};
  if (get_attributes(wanted) != 0) return std::unexpected(open_failure(port_name, errno));
  wanted.c_cflag |= CREAD | CLOCAL;
  cfmakeraw(&wanted);
  if (retry_interrupted([&] { return calls.tcsetattr(fd, TCSANOW, &wanted); }) != 0) {
    return std::unexpected(open_failure(port_name, errno));
  }
  // tcsetattr succeeds when any part of the request applied; only a read-back shows
  // whether all of it did.
  termios applied{};
  if (get_attributes(applied) != 0) return std::unexpected(open_failure(port_name, errno));
  if (applied.c_iflag != wanted.c_iflag || applied.c_oflag != wanted.c_oflag ||
      applied.c_cflag != wanted.c_cflag || applied.c_lflag != wanted.c_lflag) {
    return std::unexpected(port_open_failed(port_name, "Settings did not apply correctly", 0));
  }

  if (const int rc = apply_line_settings(fd, baud_rate); rc != 0) {
    return std::unexpected(open_failure(port_name, rc));
  }
  return port;
}

SerialPort::~SerialPort() {
  if (fd_ && leave_exclusive_) control(fd_.get(), TIOCNXCL);
}

std::expected<std::size_t, LinkError> SerialPort::read(std::span<std::uint8_t> buffer) {
  pollfd entries[2] = {{fd_.get(), POLLIN, 0}, {wakeup_->fd(), POLLIN, 0}};
  while (system_calls().ppoll(entries, 2, nullptr, nullptr) < 0) {
    if (errno != EINTR) return std::unexpected(os_failure(errno));
  }
  // Whoever woke us is served by the reader's next turn, whether bytes came too or not.
  if (entries[1].revents != 0) wakeup_->clear();
  const short revents = entries[0].revents;
  if (revents == 0) return 0;
  if (revents & POLLIN) {
    const ssize_t count = system_calls().read(fd_.get(), buffer.data(), buffer.size());
    if (count > 0) return static_cast<std::size_t>(count);
    // Readable but nothing to read: the far end is gone.
    if (count == 0 || (revents & HANGUP_EVENTS)) return std::unexpected(disconnected());
    if (errno == EAGAIN || errno == EINTR) return 0;
    return std::unexpected(os_failure(errno));
  }
  return std::unexpected(disconnected());
}

std::expected<void, LinkError> SerialPort::write_all(std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    auto revents = wait_for(fd_.get(), POLLOUT, timeout_, clock_);
    if (!revents) return std::unexpected(os_failure(revents.error()));
    if (*revents == 0) return std::unexpected(timed_out());
    if (*revents & HANGUP_EVENTS) return std::unexpected(disconnected());
    // The descriptor stays non-blocking, so a write never outlasts the time-out; a full
    // output buffer shows as EAGAIN and goes back to waiting.
    const ssize_t count = system_calls().write(fd_.get(), bytes.data() + done, bytes.size() - done);
    if (count < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return std::unexpected(os_failure(errno));
    }
    done += static_cast<std::size_t>(count);
  }
  return {};
}

std::expected<void, LinkError> SerialPort::flush() {
  // The output queue is watched rather than drained with tcdrain, which could wait
  // forever on a device that stopped reading.
  auto deadline = Deadline::after(timeout_, clock_);
  for (;;) {
    int queued = 0;
    if (control(fd_.get(), TIOCOUTQ, &queued) != 0) {
      const int errnum = errno;
      return std::unexpected(
          LinkError{LinkError::Kind::Other, "flush failed: " + os_error_text(errnum), errnum});
    }
    if (queued == 0) return {};
    if (!deadline || deadline->passed()) {
      return std::unexpected(
          LinkError{LinkError::Kind::TimedOut, "timeout for retrying flush reached"});
    }
    clock_.sleep_for(Duration{0, 200'000});
  }
}

std::expected<void, LinkError> SerialPort::set_data_terminal_ready(bool level) {
  if (const int rc = set_dtr(fd_.get(), level); rc != 0) return std::unexpected(os_failure(rc));
  return {};
}

std::expected<void, ClientError> assert_data_terminal_ready(int fd, const std::string& port_name) {
  // Pseudo-terminals and some adapters have no modem lines; they carry data all the same,
  // so the port is used without DTR.
  const int rc = set_dtr(fd, true);
  if (rc == 0 || rc == ENOTTY || rc == EINVAL) return {};
  return std::unexpected(client_init_failed(port_name, os_error_message(rc), rc));
}

std::expected<SerialLinkPtr, ClientError> open_serial_link(const std::string& port_name,
                                                           std::uint32_t baud_rate,
                                                           Duration timeout, Clock& clock) {
  auto port = SerialPort::open(port_name, baud_rate, timeout, clock);
  if (!port) return std::unexpected(std::move(port.error()));
  if (auto dtr = assert_data_terminal_ready((*port)->native_handle(), port_name); !dtr) {
    return std::unexpected(std::move(dtr.error()));
  }
  clock.sleep_for(Duration::from_millis(50));
  return SerialLinkPtr(std::move(*port));
}

std::expected<std::unique_ptr<DeviceClient>, ClientError> DeviceClient::open(
    const std::string& port_name, std::uint32_t baud_rate, const ClientTimeout& timeout) {
  auto link = open_serial_link(port_name, baud_rate, timeout.link);
  if (!link) return std::unexpected(std::move(link.error()));
  return from_link(std::move(*link));
}

}  // namespace tyrn::client
