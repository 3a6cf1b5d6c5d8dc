// The byte link beneath the client: a real serial port or the in-process mock port.
//
// Threads: a link is used by one thread at a time (the client while stopped, its
// reader while running); only its wake-up is shared.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>

#include "client/wakeup.h"

namespace tyrn::client {

struct LinkError {
  enum class Kind {
    TimedOut,      // nothing could be written (or drained) within the link's time-out
    Disconnected,  // the far end went away
    Other,
  };
  Kind kind = Kind::Other;
  std::string text;  // display text; for system errors "<message> (os error N)"
  int os_errno = 0;  // the system's errno, when the system gave one

  bool timed_out() const { return kind == Kind::TimedOut; }
};

// Used by one thread at a time; moved between the client and its reader thread.
class SerialLink {
 public:
  virtual ~SerialLink() = default;

  // Waits until bytes arrive or the link's wake-up fires, however long that takes;
  // returns the bytes read (1..buffer.size()), or 0 when only the wake-up came.
  virtual std::expected<std::size_t, LinkError> read(std::span<std::uint8_t> buffer) = 0;
  // Writes every byte, waiting for writability at most the time-out before each part.
  virtual std::expected<void, LinkError> write_all(std::span<const std::uint8_t> bytes) = 0;
  // Waits until the written bytes have left the host.
  virtual std::expected<void, LinkError> flush() = 0;
  virtual std::expected<void, LinkError> set_data_terminal_ready(bool level) = 0;
  // Ends a wait in read() from another thread. The same object for the link's whole life,
  // so it can be handed out before the link moves to the reader.
  virtual WakeupPtr wakeup() const = 0;
};

using SerialLinkPtr = std::unique_ptr<SerialLink>;

}  // namespace tyrn::client
