/*
 * Builds the simulated board's response frames and applies the commands that change its settings
 * and calibration. handle_command switches on the command identifier. Queries serialize the
 * current identity, settings or calibration into a payload. Setters parse and store fields, then
 * answer with a one-byte acknowledgement. Reboot returns no response but sets the reboot flag.
 * Text fields are written at a fixed width, either cut short or padded with zeros.
 */
#include "sim/device_state.h"

#include <algorithm>

#include "core/client_packets.h"
#include "core/log_parsing.h"

namespace tyrn::sim {

namespace {

using core::CommandId;

// Twelve four-byte floats: three offsets, then a 3x3 matrix.
constexpr std::size_t MAGNETOMETER_PAYLOAD_SIZE = 12 * 4;
// Twenty-four four-byte floats: accelerometer offsets and matrix, then gyroscope offsets and
// matrix.
constexpr std::size_t IMU_PAYLOAD_SIZE = 24 * 4;

// Writes exactly width bytes. For example, a 10-byte name in an 8-byte field keeps its first 8
// bytes, while shorter text is followed by zeros. Text that fills the field leaves no terminator.
void write_text_field(core::Bytes& out, const std::string& text, std::size_t width) {
  const std::size_t used = std::min(text.size(), width);
  out.insert(out.end(), text.begin(), text.begin() + static_cast<std::ptrdiff_t>(used));
  out.insert(out.end(), width - used, std::uint8_t{0});
}

template <std::size_t N>
void write_floats(core::Bytes& out, const std::array<float, N>& values) {
  for (const float value : values) core::write_f32_le(out, value);
}

core::FramedPacket response(std::uint16_t identifier, core::Bytes payload) {
  return core::FramedPacket::make(core::HEADER_RESPONSE, identifier, std::move(payload));
}

}  // namespace

core::FramedPacket make_ack(std::uint16_t identifier, bool success) {
  return response(identifier, core::Bytes{static_cast<std::uint8_t>(success ? 1 : 0)});
}

std::optional<std::size_t> mock_payload_size(std::uint16_t identifier) {
  switch (identifier) {
    case core::LOG_HEADER_IDENTIFIER:
      return core::LOG_HEADER_SIZE;
    case 'A':
    case 'B':
      return 10;
    case 'I':
      return 19;
    case 'M':
      return 11;
    default:
      return std::nullopt;
  }
}

DeviceState::Reply DeviceState::handle_command(const core::FramedPacket& command) {
  const core::ByteView payload(command.payload);
  // An identifier outside CommandId matches no case, so control reaches the final return with no
  // response and no reboot.
  switch (static_cast<CommandId>(command.identifier)) {
    case CommandId::GetDeviceInfo:
      return {device_info()};
    case CommandId::GetDeviceConfig:
      return {device_config()};
    case CommandId::SetDeviceConfig:
      return {make_ack(command.identifier, set_device_config(payload))};
    case CommandId::Reboot:
      return {std::nullopt, true};
    case CommandId::StartMockMode:
      mock_mode_ = true;
      return {make_ack(command.identifier, true)};
    case CommandId::SetMagnetometerCalibration: {
      // A short payload is refused without touching the stored correction, and any bytes past the
      // first 48 are ignored.
      if (payload.size() < MAGNETOMETER_PAYLOAD_SIZE) return {make_ack(command.identifier, false)};
      std::size_t cursor = 0;
      // The shared cursor carries the read position from one array to the next, so the offsets
      // come from bytes 0 to 11 and the matrix from bytes 12 to 47.
      magnetometer_.offsets = core::read_f32_array<3>(payload, cursor);
      magnetometer_.matrix = core::read_f32_array<9>(payload, cursor);
      return {make_ack(command.identifier, true)};
    }
    case CommandId::SetImuCalibration: {
      if (payload.size() < IMU_PAYLOAD_SIZE) return {make_ack(command.identifier, false)};
      std::size_t cursor = 0;
      imu_calibration_.accel_offsets = core::read_f32_array<3>(payload, cursor);
      imu_calibration_.accel_matrix = core::read_f32_array<9>(payload, cursor);
      imu_calibration_.gyro_offsets = core::read_f32_array<3>(payload, cursor);
      imu_calibration_.gyro_matrix = core::read_f32_array<9>(payload, cursor);
      return {make_ack(command.identifier, true)};
    }
    case CommandId::GetCalibration:
      return {calibration()};
    case CommandId::Cancel:
      mock_mode_ = false;
      return {make_ack(command.identifier, true)};
  }
  return {};
}

core::FramedPacket DeviceState::device_info() const {
  core::Bytes payload;
  core::write_u64_le(payload, identity_.id);
  write_text_field(payload, identity_.firmware_version, core::FIRMWARE_VERSION_WIDTH);
  return response(static_cast<std::uint16_t>(CommandId::GetDeviceInfo), std::move(payload));
}

core::FramedPacket DeviceState::device_config() const {
  core::Bytes payload;
  write_text_field(payload, settings_.name, core::DEVICE_NAME_WIDTH);
  core::write_u16_le(payload, settings_.frequency);
  core::write_u8(payload, settings_.protocol);
  return response(static_cast<std::uint16_t>(CommandId::GetDeviceConfig), std::move(payload));
}

// Order on the wire: accelerometer offsets and matrix, gyroscope offsets and matrix, then
// magnetometer offsets and matrix, 36 floats in all.
core::FramedPacket DeviceState::calibration() const {
  core::Bytes payload;
  write_floats(payload, imu_calibration_.accel_offsets);
  write_floats(payload, imu_calibration_.accel_matrix);
  write_floats(payload, imu_calibration_.gyro_offsets);
  write_floats(payload, imu_calibration_.gyro_matrix);
  write_floats(payload, magnetometer_.offsets);
  write_floats(payload, magnetometer_.matrix);
  return response(static_cast<std::uint16_t>(CommandId::GetCalibration), std::move(payload));
}

bool DeviceState::set_device_config(core::ByteView payload) {
  if (payload.size() < core::DEVICE_CONFIG_SIZE) return false;
  // The name field comes first, followed by the little-endian frequency and then the protocol
  // byte.
  const std::uint16_t frequency = core::read_u16_le(payload.subspan(core::DEVICE_NAME_WIDTH));
  const std::uint8_t protocol = payload[core::DEVICE_NAME_WIDTH + 2];
  // A rate the board cannot keep or a bus it does not have leaves the old settings in force.
  if (frequency < MIN_FREQUENCY_HZ || frequency > MAX_FREQUENCY_HZ) return false;
  // Every check runs before any field is stored, so a refused payload changes nothing.
  if (protocol < 1 || protocol > 4) return false;
  const auto name_field = payload.first(core::DEVICE_NAME_WIDTH);
  // The name ends at the first zero byte, or takes all DEVICE_NAME_WIDTH bytes if there is none.
  const auto name_end = std::find(name_field.begin(), name_field.end(), std::uint8_t{0});
  settings_.name.assign(name_field.begin(), name_end);
  settings_.frequency = frequency;
  settings_.protocol = protocol;
  return true;
}

}  // namespace tyrn::sim
