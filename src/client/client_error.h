// The client's closed set of failure kinds, each with its one text. Most texts are fixed
// and stand in the table `fixed_text`; the few built from parts (a port name, a system's
// reason) have one builder each below. No other file spells a failure text.
//
// Threads: plain values; every function here is pure and reentrant.
#pragma once

#include <string>
#include <string_view>

namespace tyrn::client {

struct ClientError {
  enum class Kind {
    PortNotFound,
    PortPermissionDenied,
    PortOpenFailed,
    ClientInitFailed,
    LinkFailed,        // the serial link failed, in the link's words
    LinkDisconnected,  // the far end of the serial link went away
    OutOfMemory,       // the reader ran out of memory and ended
    ChannelTimeout,
    CommandChannelClosed,
    ResponseChannelClosed,
    MockAlreadyRunning,
    MockAckTimeout,
    MockRejected,
    MockThreadFailed,
    MockSpeedInvalid,
    MockChannelClosed,
    MockStreamFailed,  // a log-file failure: the system's text
    MockLogUnusable,
    MockStreamStalled,
    CalibrationInProgress,
    LockPoisoned,
    CalibrationThreadFailed,
    FrameInvalid,  // a frame error's debug text (mock handle)
    InvalidTimeout,
    TimeoutOverflow,
    SpawnFailed,
    JoinFailed,
    Interrupted,  // the caller's interrupt ended a wait (interrupt.h)
  };

  Kind kind;
  std::string message;
  // The operating system's errno behind the failure, when the system gave one; 0 otherwise.
  int os_errno = 0;

  // Broken expectations of the library's own code; the Python layer raises them as
  // its panic exception rather than OSError.
  bool is_internal() const {
    return kind == Kind::InvalidTimeout || kind == Kind::TimeoutOverflow ||
           kind == Kind::SpawnFailed || kind == Kind::JoinFailed;
  }
};

// The text of every kind whose text never changes; empty for the kinds built from parts.
constexpr std::string_view fixed_text(ClientError::Kind kind) {
  using enum ClientError::Kind;
  switch (kind) {
    case ChannelTimeout:
      return "timed out waiting on channel";
    case CommandChannelClosed:
      return "Command channel closed";
    case ResponseChannelClosed:
      return "Response channel closed";
    case MockAlreadyRunning:
      return "Mock stream already running";
    case MockAckTimeout:
      return "Timed out waiting for mock acknowledgement";
    case MockRejected:
      return "Device rejected mock mode";
    case MockThreadFailed:
      return "Mock stream thread panicked";
    case MockSpeedInvalid:
      return "speed must be > 0";
    case MockChannelClosed:
      return "Mock channel closed";
    case MockStreamStalled:
      return "Mock stream thread stalled in a read of the log file and was left behind";
    case CalibrationInProgress:
      return "Calibration already in progress";
    case LockPoisoned:
      return "Lock poisoned";
    case CalibrationThreadFailed:
      return "Calibration thread panicked";
    case TimeoutOverflow:
      return "overflow when adding duration to instant";
    case Interrupted:
      return "Wait interrupted";
    case LinkDisconnected:
      return "Serial port disconnected";
    case OutOfMemory:
      return "out of memory";
    case PortNotFound:
    case PortPermissionDenied:
    case PortOpenFailed:
    case ClientInitFailed:
    case LinkFailed:
    case MockStreamFailed:
    case MockLogUnusable:
    case FrameInvalid:
    case InvalidTimeout:
    case SpawnFailed:
    case JoinFailed:
      return {};
  }
  return {};
}

// A kind that has a fixed text. Naming any other kind here does not compile.
struct FixedKind {
  consteval FixedKind(ClientError::Kind fixed) : kind(fixed) {
    if (fixed_text(fixed).empty()) throw "this kind's text is built from parts: use its builder";
  }
  ClientError::Kind kind;
};

// The failure of a kind with a fixed text.
inline ClientError make_error(FixedKind fixed) {
  return ClientError{fixed.kind, std::string(fixed_text(fixed.kind))};
}

// ---- The kinds built from parts (texts in client_error.cpp) -------------------------------

// `os_errno`: the system's errno behind the failure, 0 when there is none.
ClientError port_not_found(std::string_view port, int os_errno);
ClientError port_permission_denied(std::string_view port, int os_errno);
ClientError port_open_failed(std::string_view port, std::string_view detail, int os_errno);
// Another holder of the port's exclusive lock refused the open; EBUSY, the errno open()
// gives for a port another process holds in exclusive mode, so callers check one number.
ClientError port_busy(std::string_view port);
ClientError client_init_failed(std::string_view port, std::string_view detail, int os_errno);
// A failure of the serial link, with the link's text and errno unchanged.
ClientError link_failed(std::string text, int os_errno);
// A failure to read the log file, in the system's words.
ClientError mock_stream_failed(std::string text, int os_errno = 0);
// A log path that names something no log can be read from; `what` says what it is.
ClientError mock_log_unusable(std::string_view path, std::string_view what);
// The frame error's debug text.
ClientError frame_invalid(std::string text);

// Why float seconds are no duration.
enum class TimeoutFault { Negative, TooBigOrNaN };
ClientError invalid_timeout(TimeoutFault fault);

// `reason`: the system's text for the refusal.
ClientError spawn_failed(std::string_view reason);
ClientError join_failed(std::string_view reason);

}  // namespace tyrn::client
