// What the board remembers and how it answers each command.
//
// Threads: the simulator runs on one thread; the state is read and changed by the main loop only.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

#include "core/framed_packet.h"
#include "sim/sensor_model.h"

namespace tyrn::sim {

// Telemetry rates the board accepts; a set-config outside them is refused.
inline constexpr std::uint16_t MIN_FREQUENCY_HZ = 1;
inline constexpr std::uint16_t MAX_FREQUENCY_HZ = 10000;

struct DeviceIdentity {
  std::uint64_t id = 0x123456789ABCDEF0;
  std::string firmware_version = "1.0.0";  // at most 8 bytes on the wire
};

struct DeviceSettings {
  std::string name = "TYRN sim";  // raw bytes of the 32-byte field, up to its first zero
  std::uint16_t frequency = 100;
  std::uint8_t protocol = 1;  // wire code, 1 (USB) to 4 (SPI)
};

// A response frame with a one-byte acknowledgement: 01 accepted, 00 refused.
core::FramedPacket make_ack(std::uint16_t identifier, bool success);

// The payload length of a well-formed mock frame of `identifier` ('H' header or record).
std::optional<std::size_t> mock_payload_size(std::uint16_t identifier);

class DeviceState {
 public:
  struct Reply {
    std::optional<core::FramedPacket> response;  // none for reboot and unknown commands
    bool reboot = false;
  };

  DeviceState(DeviceIdentity identity, DeviceSettings settings)
      : identity_(std::move(identity)), settings_(std::move(settings)) {}

  // Carries out one command frame and builds its answer.
  Reply handle_command(const core::FramedPacket& command);

  // A reboot ends mock mode; settings and calibration survive it, as if kept in flash.
  void reboot() { mock_mode_ = false; }

  bool mock_mode() const { return mock_mode_; }
  const DeviceIdentity& identity() const { return identity_; }
  const DeviceSettings& settings() const { return settings_; }
  const ImuCalibration& imu_calibration() const { return imu_calibration_; }
  const MagnetometerCorrection& magnetometer_correction() const { return magnetometer_; }

 private:
  core::FramedPacket device_info() const;
  core::FramedPacket device_config() const;
  core::FramedPacket calibration() const;
  bool set_device_config(core::ByteView payload);

  DeviceIdentity identity_;
  DeviceSettings settings_;
  ImuCalibration imu_calibration_;
  MagnetometerCorrection magnetometer_;
  bool mock_mode_ = false;
};

}  // namespace tyrn::sim
