// Magnetometer calibration session: neutral reset, collection by the listener thread, fit,
// printed result, and the write of the result into the device.
#include <utility>

#include "client/calibration_listener.h"
#include "client/calibration_report.h"
#include "client/device_client.h"
#include "client/device_client_state.h"
#include "core/client_packets.h"

namespace tyrn::client {
namespace {

constexpr std::array<float, 3> NEUTRAL_OFFSETS{0.0f, 0.0f, 0.0f};
constexpr std::array<float, 9> NEUTRAL_MATRIX{1.0f, 0.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f, 0.0f, 1.0f};

// The set-magnetometer-calibration exchange without the background-error check: the
// device's acknowledgement flag, or absent when it did not answer in time.
std::expected<std::optional<bool>, ClientError> write_magnetometer_calibration(
    DeviceClient& client, const std::array<float, 3>& offsets,
    const std::array<float, 9>& scale_matrix, Duration timeout) {
  if (auto sent =
          client.send_command(core::build_set_magnetometer_calibration(offsets, scale_matrix));
      !sent) {
    return std::unexpected(std::move(sent.error()));
  }
  auto ack = client.exchange(core::ResponseKind::SetMagnetometerCalibrationAck, timeout);
  if (!ack) return std::unexpected(std::move(ack.error()));
  if (!*ack) return std::optional<bool>{};
  return std::optional<bool>(std::get<core::SetMagnetometerCalibrationAck>(**ack).success);
}

}  // namespace

std::expected<std::optional<bool>, ClientError>
DeviceClient::run_and_apply_magnetometer_calibration(double collection_duration_seconds,
                                                     double apply_timeout_seconds) {
  if (auto ok = ensure_ok(); !ok) return std::unexpected(std::move(ok.error()));
  auto collection = duration_from_secs(collection_duration_seconds);
  if (!collection) return std::unexpected(std::move(collection.error()));
  auto apply_timeout = duration_from_secs(apply_timeout_seconds);
  if (!apply_timeout) return std::unexpected(std::move(apply_timeout.error()));

  // Readings are taken against the neutral calibration, so the fit sees the raw field.
  auto reset =
      write_magnetometer_calibration(*this, NEUTRAL_OFFSETS, NEUTRAL_MATRIX, *apply_timeout);
  if (!reset) return std::unexpected(std::move(reset.error()));
  if (*reset != std::optional<bool>(true)) return std::optional<bool>{};

  if (auto started = start_calibration_listener(); !started) {
    return std::unexpected(std::move(started.error()));
  }
  if (auto collected = collect_for(*collection); !collected) {
    (void)stop_calibration_listener();
    return std::unexpected(std::move(collected.error()));
  }
  auto result = stop_calibration_listener();
  if (!result) return std::unexpected(std::move(result.error()));
  if (!*result) return std::optional<bool>{};

  write_to_standard_output(format_calibration_result(**result));
  return write_magnetometer_calibration(*this, (*result)->offsets, (*result)->scale_matrix,
                                        *apply_timeout);
}

std::expected<void, ClientError> DeviceClient::collect_for(Duration span) {
  auto& s = *state_;
  // A span too long to add to the clock lasts as long as the reader does.
  const auto deadline = Deadline::after(span);
  for (;;) {
    auto response = deadline ? s.response_rx.recv_until(*deadline) : s.response_rx.recv();
    if (response) {
      keep_response(std::move(*response));
      continue;
    }
    if (response.error() == RecvError::Interrupted) {
      return std::unexpected(make_error(ClientError::Kind::Interrupted));
    }
    if (response.error() != RecvError::Closed) return {};
    return std::unexpected(reader_ended(make_error(ClientError::Kind::ResponseChannelClosed)));
  }
}

std::expected<void, ClientError> DeviceClient::start_calibration_listener() {
  auto& s = *state_;
  if (s.calibration_thread) {
    return std::unexpected(make_error(ClientError::Kind::CalibrationInProgress));
  }
  auto [packets_tx, packets_rx] = channel<core::TYRNDataPacket>();
  // Packets the reader copies before the thread exists wait in the channel.
  (void)s.calibration_listener->exchange(std::move(packets_tx));

  auto handle = JoinHandle<CalibrationResult>::spawn(
      [packets = std::move(packets_rx)]() mutable { return collect_and_fit(std::move(packets)); });
  if (!handle) {
    // Without a listener the reader must stop copying; the receiver is already gone.
    (void)s.calibration_listener->exchange(std::nullopt);
    return std::unexpected(std::move(handle.error()));
  }
  s.calibration_thread.emplace(std::move(*handle));
  return {};
}

std::expected<std::optional<core::MagnetometerCalibration>, ClientError>
DeviceClient::stop_calibration_listener() {
  auto& s = *state_;
  {
    // Dropping the only sender (at the end of this block, outside the lock) disconnects
    // the channel: the listener takes what is still queued and goes on to the fit.
    ListenerSlot::Slot sender = s.calibration_listener->exchange(std::nullopt);
  }
  if (!s.calibration_thread) return std::optional<core::MagnetometerCalibration>{};
  auto handle = std::move(*s.calibration_thread);
  s.calibration_thread.reset();
  auto joined = std::move(handle).join();
  if (!joined) return std::unexpected(std::move(joined.error()));
  if (!*joined) {
    return std::unexpected(make_error(ClientError::Kind::CalibrationThreadFailed));
  }
  return std::move(**joined);
}

}  // namespace tyrn::client
