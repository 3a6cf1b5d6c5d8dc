// The client's closed set of failure kinds, each with its fixed message.
#pragma once

#include <string>
#include <string_view>

namespace tyrn::client {

struct ClientError {
  enum class Kind {
    PortNotFound,             // "Serial port '{port}' not found. ..."
    PortPermissionDenied,     // "Permission denied opening serial port '{port}'. ..."
    PortOpenFailed,           // "Failed to open serial port '{port}': {detail}"
    ClientInitFailed,         // "Failed to initialize TYRN client for '{port}': {detail}"
    Background,               // a text queued by a background thread, unchanged
    ChannelTimeout,           // "timed out waiting on channel"
    CommandChannelClosed,     // "Command channel closed"
    ResponseChannelClosed,    // "Response channel closed"
    MockAlreadyRunning,       // "Mock stream already running"
    MockAckTimeout,           // "Timed out waiting for mock acknowledgement"
    MockRejected,             // "Device rejected mock mode"
    MockThreadFailed,         // "Mock stream thread panicked"
    MockSpeedInvalid,         // "speed must be > 0"
    MockChannelClosed,        // "Mock channel closed"
    MockStreamFailed,         // a log-file failure: the system's text
    MockLogUnusable,          // "Cannot replay '{path}': it is a directory" (or a device)
    MockStreamStalled,        // "Mock stream thread stalled ..."
    CalibrationInProgress,    // "Calibration already in progress"
    LockPoisoned,             // "Lock poisoned"
    CalibrationThreadFailed,  // "Calibration thread panicked"
    FrameInvalid,             // a frame error's debug text (mock handle)
    InvalidTimeout,           // "cannot convert float seconds to Duration: ..."
    TimeoutOverflow,          // "overflow when adding duration to instant"
    SpawnFailed,              // "failed to spawn thread: {reason}"
    JoinFailed,               // "failed to join thread: {reason}"
  };

  Kind kind;
  std::string message;

  // Broken expectations of the library's own code; the Python layer raises them as
  // its panic exception rather than OSError.
  bool is_internal() const {
    return kind == Kind::InvalidTimeout || kind == Kind::TimeoutOverflow ||
           kind == Kind::SpawnFailed || kind == Kind::JoinFailed;
  }
};

inline constexpr std::string_view MSG_CHANNEL_TIMEOUT = "timed out waiting on channel";
inline constexpr std::string_view MSG_COMMAND_CHANNEL_CLOSED = "Command channel closed";
inline constexpr std::string_view MSG_RESPONSE_CHANNEL_CLOSED = "Response channel closed";
inline constexpr std::string_view MSG_MOCK_ALREADY_RUNNING = "Mock stream already running";
inline constexpr std::string_view MSG_MOCK_ACK_TIMEOUT =
    "Timed out waiting for mock acknowledgement";
inline constexpr std::string_view MSG_MOCK_REJECTED = "Device rejected mock mode";
inline constexpr std::string_view MSG_MOCK_THREAD_FAILED = "Mock stream thread panicked";
inline constexpr std::string_view MSG_MOCK_SPEED_INVALID = "speed must be > 0";
inline constexpr std::string_view MSG_MOCK_CHANNEL_CLOSED = "Mock channel closed";
inline constexpr std::string_view MSG_MOCK_STREAM_STALLED =
    "Mock stream thread stalled in a read of the log file and was left behind";
inline constexpr std::string_view MSG_CALIBRATION_IN_PROGRESS = "Calibration already in progress";
inline constexpr std::string_view MSG_LOCK_POISONED = "Lock poisoned";
inline constexpr std::string_view MSG_CALIBRATION_THREAD_FAILED = "Calibration thread panicked";
inline constexpr std::string_view MSG_DURATION_NEGATIVE =
    "cannot convert float seconds to Duration: value is negative";
inline constexpr std::string_view MSG_DURATION_TOO_BIG =
    "cannot convert float seconds to Duration: value is either too big or NaN";
inline constexpr std::string_view MSG_TIMEOUT_OVERFLOW = "overflow when adding duration to instant";
inline constexpr std::string_view MSG_SERIAL_DISCONNECTED = "Serial port disconnected";

inline ClientError make_error(ClientError::Kind kind, std::string_view message) {
  return ClientError{kind, std::string(message)};
}

}  // namespace tyrn::client
