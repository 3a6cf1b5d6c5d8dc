// Telemetry decoding with its derived fields, and decoding of device responses.
//
// Threads: records are plain values; decoding is pure and reentrant, the orientation
// state passed in belongs to its caller.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/framed_packet.h"

namespace tyrn::core {

// ---- Telemetry -------------------------------------------------------------

// A data payload carries 18 values in its first 76 bytes; later bytes are ignored.
inline constexpr std::size_t DATA_PAYLOAD_SIZE = 76;

// The 18 values of a data payload, in wire order (also the Python constructor's order).
struct DataPacketValues {
  double timestamp_seconds = 0.0;
  float temperature_celsius = 0.0f;
  float pressure_pascals = 0.0f;
  float raw_acceleration_x_gs = 0.0f;
  float raw_acceleration_y_gs = 0.0f;
  float raw_acceleration_z_gs = 0.0f;
  float raw_angular_rate_x_deg_per_s = 0.0f;
  float raw_angular_rate_y_deg_per_s = 0.0f;
  float raw_angular_rate_z_deg_per_s = 0.0f;
  float magnetic_field_x_microteslas = 0.0f;
  float magnetic_field_y_microteslas = 0.0f;
  float magnetic_field_z_microteslas = 0.0f;
  float est_position_z_meters = 0.0f;
  float est_velocity_z_meters_per_s = 0.0f;
  float est_quaternion_w = 0.0f;
  float est_quaternion_x = 0.0f;
  float est_quaternion_y = 0.0f;
  float est_quaternion_z = 0.0f;
};

// The telemetry record: 18 wire values and 5 derived ones, in attribute order.
struct TYRNDataPacket {
  double timestamp_seconds = 0.0;
  float temperature_celsius = 0.0f;
  float pressure_pascals = 0.0f;
  float raw_acceleration_x_gs = 0.0f;
  float raw_acceleration_y_gs = 0.0f;
  float raw_acceleration_z_gs = 0.0f;
  float raw_rotated_acceleration_x_gs = 0.0f;
  float raw_rotated_acceleration_y_gs = 0.0f;
  float raw_rotated_acceleration_z_gs = 0.0f;
  float est_tilt_angle_degrees = 0.0f;
  float raw_angular_rate_x_deg_per_s = 0.0f;
  float raw_angular_rate_y_deg_per_s = 0.0f;
  float raw_angular_rate_z_deg_per_s = 0.0f;
  float magnetic_field_x_microteslas = 0.0f;
  float magnetic_field_y_microteslas = 0.0f;
  float magnetic_field_z_microteslas = 0.0f;
  float est_position_z_meters = 0.0f;
  float est_velocity_z_meters_per_s = 0.0f;
  float est_mach_number = 0.0f;
  float est_quaternion_w = 0.0f;
  float est_quaternion_x = 0.0f;
  float est_quaternion_y = 0.0f;
  float est_quaternion_z = 0.0f;
};

inline constexpr std::size_t DATA_PACKET_FIELD_COUNT = 23;

// Attribute names in record order.
inline constexpr std::array<std::string_view, DATA_PACKET_FIELD_COUNT> DATA_PACKET_FIELD_NAMES = {
    "timestamp_seconds",
    "temperature_celsius",
    "pressure_pascals",
    "raw_acceleration_x_gs",
    "raw_acceleration_y_gs",
    "raw_acceleration_z_gs",
    "raw_rotated_acceleration_x_gs",
    "raw_rotated_acceleration_y_gs",
    "raw_rotated_acceleration_z_gs",
    "est_tilt_angle_degrees",
    "raw_angular_rate_x_deg_per_s",
    "raw_angular_rate_y_deg_per_s",
    "raw_angular_rate_z_deg_per_s",
    "magnetic_field_x_microteslas",
    "magnetic_field_y_microteslas",
    "magnetic_field_z_microteslas",
    "est_position_z_meters",
    "est_velocity_z_meters_per_s",
    "est_mach_number",
    "est_quaternion_w",
    "est_quaternion_x",
    "est_quaternion_y",
    "est_quaternion_z",
};

// Field `index` (record order) widened to double; index 0 is the f64 timestamp.
double data_packet_field(const TYRNDataPacket& packet, std::size_t index);

// Up axis of the device among the six axis directions, or undetermined.
enum class OrientationState : std::uint8_t {
  PlusX = 0,
  MinusX = 1,
  PlusY = 2,
  MinusY = 3,
  PlusZ = 4,
  MinusZ = 5,
  Undetermined = 6,
};

// Reads the 18 values; nothing when the payload is shorter than 76 bytes.
std::optional<DataPacketValues> decode_data_packet(ByteView payload);

// Copies the wire values and computes the rotated acceleration, tilt and Mach number
// in single precision. May move `orientation` from Undetermined to an axis, never back.
TYRNDataPacket derive_packet(const DataPacketValues& values, OrientationState& orientation);

// ---- Responses -------------------------------------------------------------

enum class DeviceProtocol : std::uint8_t { USB = 1, UART = 2, I2C = 3, SPI = 4 };

// Codes 1..4 map to their members; every other code decodes as USB.
DeviceProtocol protocol_from_wire(std::uint8_t code);

// Widths of the zero-padded text fields on the wire, in bytes.
inline constexpr std::size_t FIRMWARE_VERSION_WIDTH = 8;
inline constexpr std::size_t DEVICE_NAME_WIDTH = 32;
// A device configuration's payload, in both directions: name, u16 frequency, u8 protocol.
inline constexpr std::size_t DEVICE_CONFIG_SIZE = DEVICE_NAME_WIDTH + 2 + 1;

struct DeviceInfo {
  std::uint64_t id = 0;
  std::string firmware_version;
};

struct DeviceConfig {
  std::string name;
  std::uint16_t frequency = 0;
  DeviceProtocol protocol = DeviceProtocol::USB;
};

// Matrices are row-major.
struct CalibrationValues {
  std::array<float, 3> imu_accelerometer_offsets{};
  std::array<float, 9> imu_accelerometer_scale_matrix{};
  std::array<float, 3> imu_gyroscope_offsets{};
  std::array<float, 9> imu_gyroscope_scale_matrix{};
  std::array<float, 3> magnetometer_offsets{};
  std::array<float, 9> magnetometer_scale_matrix{};
};

struct SetDeviceConfigAck {
  bool success = false;
};
struct SetMagnetometerCalibrationAck {
  bool success = false;
};
struct SetImuCalibrationAck {
  bool success = false;
};
struct MockAck {
  bool success = false;
};
struct CancelAck {
  bool success = false;
};
// The decoded reply to reboot, which nobody awaits.
struct ResponseError {
  std::string text;
};

using Response =
    std::variant<DeviceInfo, DeviceConfig, SetDeviceConfigAck, SetMagnetometerCalibrationAck,
                 SetImuCalibrationAck, CalibrationValues, MockAck, CancelAck, ResponseError>;

// The kind of a response: the index of its variant.
enum class ResponseKind : std::size_t {
  DeviceInfo = 0,
  DeviceConfig = 1,
  SetDeviceConfigAck = 2,
  SetMagnetometerCalibrationAck = 3,
  SetImuCalibrationAck = 4,
  CalibrationValues = 5,
  MockAck = 6,
  CancelAck = 7,
  Error = 8,
};

inline ResponseKind kind_of(const Response& response) {
  return static_cast<ResponseKind>(response.index());
}

inline constexpr std::string_view REBOOT_RESPONSE_TEXT = "No decoded response for Reboot";

// Payload bytes a response of this identifier needs to be decoded (0 for the
// acknowledgements and the reboot reply), or nothing for an identifier that is not a response.
std::optional<std::size_t> response_layout_size(std::uint16_t identifier);

// Decodes a response payload by identifier. Nothing for an identifier that is not a
// response, and nothing for a payload shorter than its layout (such frames are dropped).
std::optional<Response> decode_response(std::uint16_t identifier, ByteView payload);
inline std::optional<Response> decode_response(const FramedPacket& frame) {
  return decode_response(frame.identifier, frame.payload);
}

}  // namespace tyrn::core
