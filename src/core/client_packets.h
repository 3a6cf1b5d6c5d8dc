// Builders of every command frame the host sends.
//
// Threads: pure functions returning new frames; reentrant, any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "core/framed_packet.h"
#include "core/tyrn_packets.h"

namespace tyrn::core {

enum class CommandId : std::uint16_t {
  GetDeviceInfo = 1,
  GetDeviceConfig = 2,
  SetDeviceConfig = 3,
  Reboot = 4,
  StartMockMode = 5,
  SetMagnetometerCalibration = 6,
  SetImuCalibration = 7,
  GetCalibration = 8,
  Cancel = 255,
};

// A command without payload (identifiers 1, 2, 4, 5, 8, 255).
FramedPacket build_command(CommandId id);

// `name` is sent as its first 32 UTF-8 bytes, zero-filled when shorter.
FramedPacket build_set_device_config(std::string_view name, std::uint16_t frequency,
                                     DeviceProtocol protocol);

FramedPacket build_set_magnetometer_calibration(const std::array<float, 3>& offsets,
                                                const std::array<float, 9>& scale_matrix);

FramedPacket build_set_imu_calibration(const std::array<float, 3>& accel_offsets,
                                       const std::array<float, 9>& accel_scale_matrix,
                                       const std::array<float, 3>& gyro_offsets,
                                       const std::array<float, 9>& gyro_scale_matrix);

}  // namespace tyrn::core
