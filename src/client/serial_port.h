// A real serial port as the client's link: exclusive, raw 8N1, any baud rate.
//
// Threads: used by one thread at a time (the client while stopped, its reader while
// running); every wait is bounded by the port's time-out.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "client/client_error.h"
#include "client/duration.h"
#include "client/event_fd.h"
#include "client/fd.h"
#include "client/serial_link.h"

namespace tyrn::client {

class SerialPort final : public SerialLink {
 public:
  // Opens `port_name` and configures it: exclusive mode and an exclusive advisory lock,
  // raw mode with CREAD and CLOCAL (checked by reading it back), then 8N1 without flow
  // control at exactly `baud_rate`. Fails with the port-not-found, permission-denied or
  // port-open-failed kinds; nothing stays open on failure. The waits of the port are
  // bounded on `clock`.
  static std::expected<std::unique_ptr<SerialPort>, ClientError> open(
      const std::string& port_name, std::uint32_t baud_rate, Duration timeout,
      Clock& clock = monotonic_clock());

  // Leaves exclusive mode (unless the terminal was exclusive before this port opened it),
  // then closes, which also drops the advisory lock.
  ~SerialPort() override;
  SerialPort(const SerialPort&) = delete;
  SerialPort& operator=(const SerialPort&) = delete;

  // Waits until the port is readable or the wake-up fires, then reads once. A hung-up port
  // fails as disconnected.
  std::expected<std::size_t, LinkError> read(std::span<std::uint8_t> buffer) override;
  std::expected<void, LinkError> write_all(std::span<const std::uint8_t> bytes) override;
  // Waits, at most the time-out, until the output queue is empty. A failure to look at
  // the queue is "flush failed: " and the system's text.
  std::expected<void, LinkError> flush() override;
  std::expected<void, LinkError> set_data_terminal_ready(bool level) override;
  WakeupPtr wakeup() const override { return wakeup_; }

  int native_handle() const { return fd_.get(); }

 private:
  SerialPort(Fd fd, Duration timeout, Clock& clock, std::shared_ptr<EventFdWakeup> wakeup)
      : fd_(std::move(fd)), timeout_(timeout), clock_(clock), wakeup_(std::move(wakeup)) {}

  Fd fd_;
  // Bounds every write and drain; reads wait for bytes or the wake-up instead.
  Duration timeout_;
  Clock& clock_;
  std::shared_ptr<EventFdWakeup> wakeup_;
  // Exclusive mode belongs to the terminal, not to a descriptor: an open that finds it
  // already set (another holder's) must not clear it when it fails or closes.
  bool leave_exclusive_ = false;
};

// Asserts DTR on the opened port `fd`. Terminals without modem lines (ENOTTY, EINVAL) are
// accepted as they are; any other failure is of the client-init-failed kind.
std::expected<void, ClientError> assert_data_terminal_ready(int fd, const std::string& port_name);

// Opens the port, asserts DTR (ports without modem lines are accepted) and waits 50 ms
// on `clock` for the device to notice. DTR failures give the client-init-failed kind.
std::expected<SerialLinkPtr, ClientError> open_serial_link(const std::string& port_name,
                                                           std::uint32_t baud_rate,
                                                           Duration timeout,
                                                           Clock& clock = monotonic_clock());

}  // namespace tyrn::client
