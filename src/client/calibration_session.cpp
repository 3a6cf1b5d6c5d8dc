// Magnetometer calibration session: placeholder members until the session lands.
#include "client/device_client.h"
#include "client/device_client_state.h"

namespace tyrn::client {

std::expected<std::optional<bool>, ClientError>
DeviceClient::run_and_apply_magnetometer_calibration(double /*collection_duration_seconds*/,
                                                     double /*apply_timeout_seconds*/) {
  return std::optional<bool>{};
}

std::expected<void, ClientError> DeviceClient::start_calibration_listener() {
  return {};
}

std::expected<std::optional<core::MagnetometerCalibration>, ClientError>
DeviceClient::stop_calibration_listener() {
  return std::optional<core::MagnetometerCalibration>{};
}

}  // namespace tyrn::client
