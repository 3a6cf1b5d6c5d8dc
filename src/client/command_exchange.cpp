// Typed device operations: queue one command frame, then wait for the response of the
// matching kind while keeping every other response for later operations.
#include <algorithm>
#include <utility>

#include "client/device_client.h"
#include "client/device_client_state.h"
#include "core/client_packets.h"

namespace tyrn::client {
namespace {

// Removes and returns the oldest pending response of `kind`.
std::optional<core::Response> claim(std::deque<core::Response>& pending, core::ResponseKind kind) {
  // Responses are appended in arrival order, so searching from the front takes the oldest match;
  // two queued DeviceInfo replies are claimed first-in, first-out.
  auto match = std::find_if(pending.begin(), pending.end(),
                            [&](const core::Response& r) { return core::kind_of(r) == kind; });
  if (match == pending.end()) return std::nullopt;
  // The response is moved out before erase, because erasing invalidates `match`.
  core::Response response = std::move(*match);
  pending.erase(match);
  return response;
}

}  // namespace

std::expected<void, ClientError> DeviceClient::send_command(core::FramedPacket frame) {
  // A false send means the channel can no longer deliver the frame, which is reported as the
  // closed command channel rather than as a background failure.
  if (!state_->command_tx.send(std::move(frame))) {
    return std::unexpected(make_error(ClientError::Kind::CommandChannelClosed));
  }
  return {};
}

std::expected<std::optional<core::Response>, ClientError> DeviceClient::exchange(
    core::ResponseKind kind, Duration timeout) {
  auto& s = *state_;
  // Responses the reader queued earlier are looked at before any waiting, so a reply that came in
  // during another operation is found at once. Trimming from the front keeps only the newest
  // MAX_PENDING_RESPONSES.
  s.response_rx.drain_into(s.pending_responses);
  while (s.pending_responses.size() > MAX_PENDING_RESPONSES) s.pending_responses.pop_front();
  if (auto found = claim(s.pending_responses, kind)) return found;

  // The deadline is built only when nothing pending matched; if Deadline::after fails, its failure
  // is passed on unchanged.
  auto deadline = Deadline::after(timeout);
  if (!deadline) return std::unexpected(std::move(deadline.error()));

  // Each response is kept before claiming, so one of another kind stays queued for later
  // operations while this wait goes on.
  while (!deadline->passed()) {
    auto received = receive_response(*deadline);
    if (!received) return std::unexpected(std::move(received.error()));
    // Absent means nothing arrived before the deadline, so the wait ends without a failure.
    if (!*received) break;
    keep_response(std::move(**received));
    if (auto found = claim(s.pending_responses, kind)) return found;
  }
  // A time-out is no failure: the caller gets an absent response.
  return std::optional<core::Response>{};
}

void DeviceClient::keep_response(core::Response response) {
  auto& pending = state_->pending_responses;
  pending.push_back(std::move(response));
  // Drops the oldest once over the cap; with a full queue, one more push removes the front.
  if (pending.size() > MAX_PENDING_RESPONSES) pending.pop_front();
}

std::expected<std::optional<core::Response>, ClientError> DeviceClient::receive_response(
    const Deadline& deadline) {
  auto response = state_->response_rx.recv_until(deadline);
  if (response) return std::optional<core::Response>(std::move(*response));
  // Disconnected and Closed both end the wait as a closed response channel, but Closed first looks
  // for the failure the reader queued before closing, so the caller sees why the link died.
  switch (response.error()) {
    case RecvError::Disconnected:
      return std::unexpected(make_error(ClientError::Kind::ResponseChannelClosed));
    case RecvError::Closed:
      return std::unexpected(reader_ended(make_error(ClientError::Kind::ResponseChannelClosed)));
    case RecvError::Interrupted:
      // The command stays written; its reply, when it comes, is kept like any late one.
      return std::unexpected(make_error(ClientError::Kind::Interrupted));
    // Both end up as an absent response, which stops the exchange's wait.
    case RecvError::Empty:
    case RecvError::Timeout:
      break;
  }
  return std::optional<core::Response>{};
}

namespace {

// The steps every awaited operation shares: report a queued background failure, convert
// the time-out, queue the frame, wait for the response of `kind`.
template <class BuildFrame>
std::expected<std::optional<core::Response>, ClientError> request(DeviceClient& client,
                                                                  core::ResponseKind kind,
                                                                  double timeout_seconds,
                                                                  BuildFrame build_frame) {
  // The background check comes first, so a queued failure is reported even when the time-out is
  // invalid; an invalid time-out then fails before any frame is built or sent.
  if (auto ok = client.ensure_ok(); !ok) return std::unexpected(std::move(ok.error()));
  auto timeout = duration_from_secs(timeout_seconds);
  if (!timeout) return std::unexpected(std::move(timeout.error()));
  // The frame is built only here, after the time-out was accepted, so a refused call writes
  // nothing to the device.
  if (auto sent = client.send_command(build_frame()); !sent) {
    return std::unexpected(std::move(sent.error()));
  }
  return client.exchange(kind, *timeout);
}

template <class Record>
std::expected<std::optional<Record>, ClientError> as_record(
    std::expected<std::optional<core::Response>, ClientError> outcome) {
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  if (!*outcome) return std::optional<Record>{};
  // The response was claimed by the kind each caller pairs with Record, so the variant is read as
  // that alternative.
  return std::optional<Record>(std::get<Record>(std::move(**outcome)));
}

// A negative acknowledgement and a time-out both read as false.
template <class Ack>
std::expected<bool, ClientError> as_success(
    std::expected<std::optional<core::Response>, ClientError> outcome) {
  auto ack = as_record<Ack>(std::move(outcome));
  if (!ack) return std::unexpected(std::move(ack.error()));
  // True only when an acknowledgement arrived and it reports success.
  return ack->has_value() && (*ack)->success;
}

}  // namespace

std::expected<std::optional<core::DeviceInfo>, ClientError> DeviceClient::get_device_info(
    double timeout_seconds) {
  return as_record<core::DeviceInfo>(
      request(*this, core::ResponseKind::DeviceInfo, timeout_seconds,
              [] { return core::build_command(core::CommandId::GetDeviceInfo); }));
}

std::expected<std::optional<core::DeviceConfig>, ClientError> DeviceClient::get_device_config(
    double timeout_seconds) {
  return as_record<core::DeviceConfig>(
      request(*this, core::ResponseKind::DeviceConfig, timeout_seconds,
              [] { return core::build_command(core::CommandId::GetDeviceConfig); }));
}

// The lambda captures the arguments by reference; request calls it before returning, while they
// are still alive.
std::expected<bool, ClientError> DeviceClient::set_device_config(const std::string& name,
                                                                 std::uint16_t frequency,
                                                                 core::DeviceProtocol protocol,
                                                                 double timeout_seconds) {
  return as_success<core::SetDeviceConfigAck>(
      request(*this, core::ResponseKind::SetDeviceConfigAck, timeout_seconds,
              [&] { return core::build_set_device_config(name, frequency, protocol); }));
}

std::expected<bool, ClientError> DeviceClient::set_magnetometer_calibration(
    const std::array<float, 3>& offsets, const std::array<float, 9>& scale_matrix,
    double timeout_seconds) {
  return as_success<core::SetMagnetometerCalibrationAck>(
      request(*this, core::ResponseKind::SetMagnetometerCalibrationAck, timeout_seconds,
              [&] { return core::build_set_magnetometer_calibration(offsets, scale_matrix); }));
}

std::expected<bool, ClientError> DeviceClient::set_imu_calibration(
    const std::array<float, 3>& accel_offsets, const std::array<float, 9>& accel_scale_matrix,
    const std::array<float, 3>& gyro_offsets, const std::array<float, 9>& gyro_scale_matrix,
    double timeout_seconds) {
  return as_success<core::SetImuCalibrationAck>(
      request(*this, core::ResponseKind::SetImuCalibrationAck, timeout_seconds, [&] {
        return core::build_set_imu_calibration(accel_offsets, accel_scale_matrix, gyro_offsets,
                                               gyro_scale_matrix);
      }));
}

std::expected<std::optional<core::CalibrationValues>, ClientError> DeviceClient::get_calibration(
    double timeout_seconds) {
  return as_record<core::CalibrationValues>(
      request(*this, core::ResponseKind::CalibrationValues, timeout_seconds,
              [] { return core::build_command(core::CommandId::GetCalibration); }));
}

std::expected<bool, ClientError> DeviceClient::cancel(double timeout_seconds) {
  return as_success<core::CancelAck>(
      request(*this, core::ResponseKind::CancelAck, timeout_seconds,
              [] { return core::build_command(core::CommandId::Cancel); }));
}

// Nothing waits for the reply; any acknowledgement lands in the pending responses and is later
// dropped by the cap.
std::expected<void, ClientError> DeviceClient::reboot() {
  if (auto ok = ensure_ok(); !ok) return std::unexpected(std::move(ok.error()));
  return send_command(core::build_command(core::CommandId::Reboot));
}

}  // namespace tyrn::client
