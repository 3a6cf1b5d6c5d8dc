// The failure texts built from parts.
#include "client/client_error.h"

#include <cerrno>
#include <utility>

namespace tyrn::client {
namespace {

// Joins the parts left to right with std::string::append, so each part must be something append
// takes (a string view, C string or std::string); the OS error number is stored beside the text
// unchanged.
template <class... Parts>
ClientError built_with_errno(ClientError::Kind kind, int os_errno, const Parts&... parts) {
  std::string text;
  (text.append(parts), ...);
  return ClientError{kind, std::move(text), os_errno};
}

// For failures with no OS error behind them: the error number is recorded as 0.
template <class... Parts>
ClientError built(ClientError::Kind kind, const Parts&... parts) {
  return built_with_errno(kind, 0, parts...);
}

}  // namespace

// The caller's errno is kept as given, so a caller can tell the underlying cause apart even though
// the text is fixed.
ClientError port_not_found(std::string_view port, int os_errno) {
  return built_with_errno(ClientError::Kind::PortNotFound, os_errno, "Serial port '", port,
                          "' not found. Check the port name (e.g. COM8, /dev/ttyACM0).");
}

ClientError port_permission_denied(std::string_view port, int os_errno) {
  return built_with_errno(ClientError::Kind::PortPermissionDenied, os_errno,
                          "Permission denied opening serial port '", port,
                          "'. Try running as admin or fixing udev permissions.");
}

ClientError port_open_failed(std::string_view port, std::string_view detail, int os_errno) {
  return built_with_errno(ClientError::Kind::PortOpenFailed, os_errno,
                          "Failed to open serial port '", port, "': ", detail);
}

// A busy port is reported under PortOpenFailed, not a kind of its own; only its EBUSY error number
// and detail text set it apart.
ClientError port_busy(std::string_view port) {
  return port_open_failed(port, "Unable to acquire exclusive lock on serial port", EBUSY);
}

ClientError client_init_failed(std::string_view port, std::string_view detail, int os_errno) {
  return built_with_errno(ClientError::Kind::ClientInitFailed, os_errno,
                          "Failed to initialize TYRN client for '", port, "': ", detail);
}

// The text arrives already composed and is moved in as it is.
ClientError link_failed(std::string text, int os_errno) {
  return ClientError{ClientError::Kind::LinkFailed, std::move(text), os_errno};
}

ClientError mock_stream_failed(std::string text, int os_errno) {
  return ClientError{ClientError::Kind::MockStreamFailed, std::move(text), os_errno};
}

ClientError mock_log_unusable(std::string_view path, std::string_view what) {
  return built(ClientError::Kind::MockLogUnusable, "Cannot replay '", path, "': it is ", what,
               ", not a log file");
}

ClientError frame_invalid(std::string text) {
  return ClientError{ClientError::Kind::FrameInvalid, std::move(text)};
}

// Any fault other than Negative gets the too-big-or-NaN text.
ClientError invalid_timeout(TimeoutFault fault) {
  return built(
      ClientError::Kind::InvalidTimeout, "cannot convert float seconds to Duration: ",
      fault == TimeoutFault::Negative ? "value is negative" : "value is either too big or NaN");
}

ClientError spawn_failed(std::string_view reason) {
  return built(ClientError::Kind::SpawnFailed, "failed to spawn thread: ", reason);
}

ClientError join_failed(std::string_view reason) {
  return built(ClientError::Kind::JoinFailed, "failed to join thread: ", reason);
}

}  // namespace tyrn::client
