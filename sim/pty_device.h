// The board's end of a pseudo-terminal: the master the simulator talks through and a
// slave descriptor held open so that a client closing the port does not hang up the master.
//
// Threads: the simulator runs on one thread; the device is owned by the main loop.
#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <string>

#include "client/fd.h"

namespace tyrn::sim {

class PtyDevice {
 public:
  // Opens a master (non-blocking, close-on-exec), unlocks its slave, opens the slave and
  // puts it in raw mode so nothing the client writes is echoed back before it configures
  // the port. The error text names the failing call.
  static std::expected<PtyDevice, std::string> open();

  // The path a client opens, e.g. /dev/pts/7.
  const std::string& slave_path() const { return slave_path_; }
  int master_fd() const { return master_.get(); }

  // Reads what the client wrote: the byte count, 0 when nothing is waiting, or an error text.
  std::expected<std::size_t, std::string> read_some(std::span<std::uint8_t> buffer);
  // Writes as much as the terminal takes now: the byte count (0 when it is full) or an error.
  std::expected<std::size_t, std::string> write_some(std::span<const std::uint8_t> bytes);

  // Bytes sent to the client that nobody has read yet.
  std::size_t unread_by_client() const;
  // Throws away the bytes nobody read, as a host driver does for a closed port.
  void discard_unread();

  // Hangs up the terminal: the client's next read sees the end of the link.
  void close();

 private:
  PtyDevice(client::Fd master, client::Fd slave, std::string slave_path)
      : master_(std::move(master)), slave_(std::move(slave)), slave_path_(std::move(slave_path)) {}

  client::Fd master_;
  client::Fd slave_;
  std::string slave_path_;
};

}  // namespace tyrn::sim
