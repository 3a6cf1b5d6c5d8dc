// The failure texts built from parts.
#include "client/client_error.h"

#include <utility>

namespace tyrn::client {
namespace {

template <class... Parts>
ClientError built(ClientError::Kind kind, const Parts&... parts) {
  std::string text;
  (text.append(parts), ...);
  return ClientError{kind, std::move(text)};
}

}  // namespace

ClientError port_not_found(std::string_view port) {
  return built(ClientError::Kind::PortNotFound, "Serial port '", port,
               "' not found. Check the port name (e.g. COM8, /dev/ttyACM0).");
}

ClientError port_permission_denied(std::string_view port) {
  return built(ClientError::Kind::PortPermissionDenied, "Permission denied opening serial port '",
               port, "'. Try running as admin or fixing udev permissions.");
}

ClientError port_open_failed(std::string_view port, std::string_view detail) {
  return built(ClientError::Kind::PortOpenFailed, "Failed to open serial port '", port,
               "': ", detail);
}

ClientError client_init_failed(std::string_view port, std::string_view detail) {
  return built(ClientError::Kind::ClientInitFailed, "Failed to initialize TYRN client for '", port,
               "': ", detail);
}

ClientError background_failure(std::string text) {
  return ClientError{ClientError::Kind::Background, std::move(text)};
}

ClientError mock_stream_failed(std::string text) {
  return ClientError{ClientError::Kind::MockStreamFailed, std::move(text)};
}

ClientError mock_log_unusable(std::string_view path, std::string_view what) {
  return built(ClientError::Kind::MockLogUnusable, "Cannot replay '", path, "': it is ", what,
               ", not a log file");
}

ClientError frame_invalid(std::string text) {
  return ClientError{ClientError::Kind::FrameInvalid, std::move(text)};
}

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
