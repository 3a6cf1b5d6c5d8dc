// Mock log streaming: placeholder members until the stream thread lands.
#include "client/device_client.h"
#include "client/device_client_state.h"

namespace tyrn::client {

std::expected<void, ClientError> DeviceClient::start_mock_stream(
    const std::string& /*log_path*/, bool /*realtime*/, double /*speed*/,
    std::uint64_t /*chunk_size*/, double /*start_timeout_seconds*/, bool /*cancel_on_finish*/) {
  return std::unexpected(make_error(ClientError::Kind::MockStreamFailed,
                                    "mock log streaming is not available in this build"));
}

std::expected<std::optional<std::uint64_t>, ClientError> DeviceClient::stop_mock_stream(
    bool /*cancel_device*/, bool /*block*/) {
  return std::optional<std::uint64_t>{};
}

bool DeviceClient::is_mock_streaming() const {
  return false;
}

}  // namespace tyrn::client
