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
#include "core/telemetry_fields.h"

namespace tyrn::core {

// ---- Telemetry -------------------------------------------------------------

#define TYRN_FIELD_MEMBER(name, type, ...) type name{};
#define TYRN_FIELD_SKIP(name, type, ...)

// The wire values of a data payload, in payload order (also the Python constructor's order).
struct DataPacketValues {
  TYRN_TELEMETRY_FIELDS(TYRN_FIELD_MEMBER, TYRN_FIELD_SKIP)
};

// The telemetry record: the wire values and the derived ones, in attribute order.
struct TYRNDataPacket {
  TYRN_TELEMETRY_FIELDS(TYRN_FIELD_MEMBER, TYRN_FIELD_MEMBER)
};

#define TYRN_FIELD_ONE(name, type, ...) +1
#define TYRN_FIELD_SIZE(name, type, ...) +sizeof(type)
#define TYRN_FIELD_NAME(name, type, ...) #name,

inline constexpr std::size_t DATA_PACKET_FIELD_COUNT =
    0 TYRN_TELEMETRY_FIELDS(TYRN_FIELD_ONE, TYRN_FIELD_ONE);
inline constexpr std::size_t DATA_WIRE_FIELD_COUNT =
    0 TYRN_TELEMETRY_FIELDS(TYRN_FIELD_ONE, TYRN_FIELD_SKIP);

// A data payload carries the wire values in its first DATA_PAYLOAD_SIZE bytes; later bytes
// are ignored.
inline constexpr std::size_t DATA_PAYLOAD_SIZE =
    0 TYRN_TELEMETRY_FIELDS(TYRN_FIELD_SIZE, TYRN_FIELD_SKIP);

// Attribute names in record order.
inline constexpr std::array<const char*, DATA_PACKET_FIELD_COUNT> DATA_PACKET_FIELD_NAMES = {
    TYRN_TELEMETRY_FIELDS(TYRN_FIELD_NAME, TYRN_FIELD_NAME)};

// Wire value names in payload order: the Python constructor's parameters.
inline constexpr std::array<const char*, DATA_WIRE_FIELD_COUNT> DATA_WIRE_FIELD_NAMES = {
    TYRN_TELEMETRY_FIELDS(TYRN_FIELD_NAME, TYRN_FIELD_SKIP)};

// A wire value: its member in the wire values and in the record, and where it lies in the
// payload. `Value` is its type, double or float.
template <class T>
struct WireField {
  using Value = T;
  const char* name;
  T DataPacketValues::*value;
  T TYRNDataPacket::*field;
  std::size_t offset;
};

// A record field: its member in the record.
template <class T>
struct PacketField {
  using Value = T;
  const char* name;
  T TYRNDataPacket::*field;
};

// Calls visit(WireField<T>) for each wire value, in payload order.
template <class Visit>
constexpr void for_each_wire_field(Visit&& visit) {
  std::size_t offset = 0;
#define TYRN_VISIT_WIRE(name, type, ...)                                                 \
  visit(WireField<type>{#name, &DataPacketValues::name, &TYRNDataPacket::name, offset}); \
  offset += sizeof(type);
  TYRN_TELEMETRY_FIELDS(TYRN_VISIT_WIRE, TYRN_FIELD_SKIP)
#undef TYRN_VISIT_WIRE
}

// Calls visit(PacketField<T>) for each record field, in record order.
template <class Visit>
constexpr void for_each_packet_field(Visit&& visit) {
#define TYRN_VISIT_FIELD(name, type, ...) visit(PacketField<type>{#name, &TYRNDataPacket::name});
  TYRN_TELEMETRY_FIELDS(TYRN_VISIT_FIELD, TYRN_VISIT_FIELD)
#undef TYRN_VISIT_FIELD
}

#undef TYRN_FIELD_NAME
#undef TYRN_FIELD_SIZE
#undef TYRN_FIELD_ONE
#undef TYRN_FIELD_SKIP
#undef TYRN_FIELD_MEMBER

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

// Reads the wire values; nothing when the payload is shorter than DATA_PAYLOAD_SIZE.
std::optional<DataPacketValues> decode_data_packet(ByteView payload);

// The DATA_PAYLOAD_SIZE bytes that decode_data_packet reads back as `values`: what the
// device sends.
Bytes encode_data_payload(const DataPacketValues& values);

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
