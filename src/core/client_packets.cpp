/*
 * Builds the host's command frames. Each builder appends its payload fields in a fixed order to a
 * byte vector. command_frame then wraps that vector in a FramedPacket under the command header and
 * the command's numeric identifier.
 */
#include "core/client_packets.h"

#include <algorithm>

namespace tyrn::core {

namespace {

FramedPacket command_frame(CommandId id, Bytes payload) {
  return FramedPacket::make(HEADER_COMMAND, static_cast<std::uint16_t>(id), std::move(payload));
}

// Writes elements in index order, so a row-major matrix goes out row by row.
template <std::size_t N>
void write_f32_array(Bytes& out, const std::array<float, N>& values) {
  for (const float value : values) write_f32_le(out, value);
}

}  // namespace

// The payload stays empty; the frame carries only the header and the identifier.
FramedPacket build_command(CommandId id) {
  return command_frame(id, {});
}

FramedPacket build_set_device_config(std::string_view name, std::uint16_t frequency,
                                     DeviceProtocol protocol) {
  Bytes payload;
  payload.reserve(DEVICE_CONFIG_SIZE);
  // A longer name is cut at byte 32, even inside a multi-byte character: the field holds
  // no more, and a cut character reads back as U+FFFD.
  const std::string_view kept = name.substr(0, std::min(name.size(), DEVICE_NAME_WIDTH));
  payload.insert(payload.end(), kept.begin(), kept.end());
  // Zero-pads the name field to its full width, so the frequency and protocol always sit at the
  // same offsets; a 5-byte name gets 27 zero bytes.
  payload.resize(DEVICE_NAME_WIDTH, 0);
  write_u16_le(payload, frequency);
  write_u8(payload, static_cast<std::uint8_t>(protocol));
  return command_frame(CommandId::SetDeviceConfig, std::move(payload));
}

FramedPacket build_set_magnetometer_calibration(const std::array<float, 3>& offsets,
                                                const std::array<float, 9>& scale_matrix) {
  Bytes payload;
  // 4 bytes per float: 3 offsets and 9 matrix entries give 48 bytes, offsets first.
  payload.reserve(4 * (offsets.size() + scale_matrix.size()));
  write_f32_array(payload, offsets);
  write_f32_array(payload, scale_matrix);
  return command_frame(CommandId::SetMagnetometerCalibration, std::move(payload));
}

FramedPacket build_set_imu_calibration(const std::array<float, 3>& accel_offsets,
                                       const std::array<float, 9>& accel_scale_matrix,
                                       const std::array<float, 3>& gyro_offsets,
                                       const std::array<float, 9>& gyro_scale_matrix) {
  Bytes payload;
  // 24 floats, 96 bytes, in this order: accelerometer offsets, accelerometer matrix, gyroscope
  // offsets, gyroscope matrix.
  payload.reserve(4 * (accel_offsets.size() + accel_scale_matrix.size() + gyro_offsets.size() +
                       gyro_scale_matrix.size()));
  write_f32_array(payload, accel_offsets);
  write_f32_array(payload, accel_scale_matrix);
  write_f32_array(payload, gyro_offsets);
  write_f32_array(payload, gyro_scale_matrix);
  return command_frame(CommandId::SetImuCalibration, std::move(payload));
}

}  // namespace tyrn::core
