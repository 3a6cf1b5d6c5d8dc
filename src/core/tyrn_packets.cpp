/*
 * Decodes and encodes the telemetry data payload, derives the host-computed fields and decodes
 * device responses. The payload codecs walk for_each_wire_field, each value taking the width of
 * its member's type. derive_packet copies the wire values into a TYRNDataPacket and adds Mach
 * number, world-frame acceleration and tilt. Tilt uses an up axis held in the caller's
 * OrientationState, detected only while it is Undetermined. decode_response checks
 * response_layout_size's minimum before picking a decoder.
 */
#include "core/tyrn_packets.h"

#include <algorithm>
#include <bit>
#include <cmath>

namespace tyrn::core {

// ---- Telemetry -------------------------------------------------------------

namespace {

// The derivation runs in single precision with every product rounded before it is summed;
// the library is built with floating-point contraction off so no FMA changes a result.
constexpr float C45 = 0.70710677f;  // cos 45 degrees: the sensor is mounted turned about z
constexpr float EPS = 1.1920929e-7f;
// 1.4 * 287.05 rounded once in single precision: one unit below the nearest f32 of 401.87.
constexpr float HEAT_RATIO_TIMES_GAS_CONSTANT = std::bit_cast<float>(std::uint32_t{0x43C8EF5B});
constexpr float KELVIN_OFFSET = 273.15f;
constexpr float DEGREES_PER_RADIAN = 57.295776f;

struct Vec3 {
  float x;
  float y;
  float z;
};

Vec3 cross(const Vec3& a, const Vec3& b) {
  return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}

float length(const Vec3& v) {
  return std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z);
}

bool is_finite(const Vec3& v) {
  return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z);
}

struct UnitQuaternion {
  float w;
  Vec3 q;
};

// v' = v + w t + q x t with t = 2 (q x v).
Vec3 rotate(const UnitQuaternion& u, const Vec3& v) {
  // Needs a unit quaternion; with w = 1 and q = 0 the vector comes back unchanged.
  const Vec3 c = cross(u.q, v);
  const Vec3 t{2.0f * c.x, 2.0f * c.y, 2.0f * c.z};
  const Vec3 qt = cross(u.q, t);
  return {v.x + u.w * t.x + qt.x, v.y + u.w * t.y + qt.y, v.z + u.w * t.z + qt.z};
}

// Indexed by OrientationState's underlying value: detect_up_axis casts an index to the enum and
// derive_packet casts it back, so the first six enumerators must follow this order.
constexpr std::array<Vec3, 6> AXIS_DIRECTIONS = {{
    {1.0f, 0.0f, 0.0f},
    {-1.0f, 0.0f, 0.0f},
    {0.0f, 1.0f, 0.0f},
    {0.0f, -1.0f, 0.0f},
    {0.0f, 0.0f, 1.0f},
    {0.0f, 0.0f, -1.0f},
}};

OrientationState detect_up_axis(const Vec3& body) {
  const float magnitude = length(body);
  if (!is_finite(body) || magnitude <= EPS) return OrientationState::PlusZ;
  const Vec3 n{body.x / magnitude, body.y / magnitude, body.z / magnitude};
  // The dot products of the unit reading with the six axes are just its signed components. For
  // example, (0, 0, -9.8) scores 1 on -z, index 5, and (1, 1, 0) ties +x with +y, keeping +x.
  const std::array<float, 6> scores = {n.x, -n.x, n.y, -n.y, n.z, -n.z};
  // Strictly greater only: a tie keeps the lower index.
  std::size_t best = 0;
  for (std::size_t index = 1; index < scores.size(); ++index) {
    if (scores[index] > scores[best]) best = index;
  }
  return static_cast<OrientationState>(best);
}

float mach_number(float temperature_celsius, float velocity) {
  if (!std::isfinite(temperature_celsius) || !std::isfinite(velocity)) return 0.0f;
  const float kelvin = temperature_celsius + KELVIN_OFFSET;
  if (kelvin <= 0.0f) return 0.0f;
  const float speed_of_sound = std::sqrt(kelvin * HEAT_RATIO_TIMES_GAS_CONSTANT);
  if (speed_of_sound <= EPS) return 0.0f;
  // sqrt(v * v) is the magnitude, so a descent also gives a positive Mach. For example, 15 C is
  // 288.15 K, a speed of sound near 340.3 m/s, and -170 m/s gives about 0.50.
  return std::sqrt(velocity * velocity) / speed_of_sound;
}

// The wire width of a value is the width of its type.
void read_wire_value(ByteView bytes, double& value) {
  value = read_f64_le(bytes);
}
void read_wire_value(ByteView bytes, float& value) {
  value = read_f32_le(bytes);
}
void write_wire_value(Bytes& out, double value) {
  write_f64_le(out, value);
}
void write_wire_value(Bytes& out, float value) {
  write_f32_le(out, value);
}

}  // namespace

std::optional<DataPacketValues> decode_data_packet(ByteView payload) {
  if (payload.size() < DATA_PAYLOAD_SIZE) return std::nullopt;
  DataPacketValues values;
  for_each_wire_field(
      [&](const auto& wire) { read_wire_value(payload.subspan(wire.offset), values.*wire.value); });
  return values;
}

Bytes encode_data_payload(const DataPacketValues& values) {
  Bytes payload;
  payload.reserve(DATA_PAYLOAD_SIZE);
  // Values are appended back to back in walk order. Round trips therefore need each entry's decode
  // offset to be the running sum of the widths before it.
  for_each_wire_field([&](const auto& wire) { write_wire_value(payload, values.*wire.value); });
  return payload;
}

TYRNDataPacket derive_packet(const DataPacketValues& values, OrientationState& orientation) {
  TYRNDataPacket packet;
  for_each_wire_field([&](const auto& wire) { packet.*wire.field = values.*wire.value; });
  // Set before the validity check, so Mach survives a packet with a non-finite acceleration or
  // quaternion.
  packet.est_mach_number =
      mach_number(values.temperature_celsius, values.est_velocity_z_meters_per_s);

  const float ax = values.raw_acceleration_x_gs;
  const float ay = values.raw_acceleration_y_gs;
  const float az = values.raw_acceleration_z_gs;
  const float w = values.est_quaternion_w;
  const float x = values.est_quaternion_x;
  const float y = values.est_quaternion_y;
  const float z = values.est_quaternion_z;
  const bool valid = std::isfinite(ax) && std::isfinite(ay) && std::isfinite(az) &&
                     std::isfinite(w) && std::isfinite(x) && std::isfinite(y) && std::isfinite(z);
  if (!valid) return packet;  // rotated acceleration and tilt stay 0, the axis stays as it was

  // Turns the reading 45 degrees about z; for example, ax = 1, ay = 0 gives x = y = 0.7071.
  const Vec3 body{C45 * ax - C45 * ay, C45 * ay + C45 * ax, az};
  const float norm = std::sqrt(w * w + x * x + y * y + z * z);
  // A quaternion too close to zero carries no attitude: no turn and no tilt.
  std::optional<UnitQuaternion> attitude;
  if (norm > EPS) attitude = UnitQuaternion{w / norm, {x / norm, y / norm, z / norm}};
  const Vec3 rotated = attitude ? rotate(*attitude, body) : body;
  packet.raw_rotated_acceleration_x_gs = rotated.x;
  packet.raw_rotated_acceleration_y_gs = rotated.y;
  packet.raw_rotated_acceleration_z_gs = rotated.z;

  // Detected from the first valid packet and then kept, so later packets measure tilt against the
  // same axis. This runs even when the quaternion carries no attitude.
  if (orientation == OrientationState::Undetermined) orientation = detect_up_axis(body);

  if (attitude) {
    const Vec3 up = rotate(*attitude, AXIS_DIRECTIONS[static_cast<std::size_t>(orientation)]);
    const float up_length = length(up);
    if (up_length > EPS) {
      // The cosine of the angle between the rotated up axis and world z. The clamp keeps rounding
      // such as 1.0000001 out of acos's domain, where it would give NaN. The identity attitude
      // with +z up gives 0 degrees.
      const float cosine = std::clamp(up.z / up_length, -1.0f, 1.0f);
      packet.est_tilt_angle_degrees = std::acos(cosine) * DEGREES_PER_RADIAN;
    }
  }
  return packet;
}

// ---- Responses -------------------------------------------------------------

namespace {

constexpr std::size_t DEVICE_INFO_SIZE = 16;
constexpr std::size_t CALIBRATION_VALUES_SIZE = 144;

bool acknowledged(ByteView payload) {
  return !payload.empty() && payload[0] == 1;
}

DeviceInfo decode_device_info(ByteView payload) {
  return DeviceInfo{read_u64_le(payload),
                    read_text_field(payload.subspan(8), FIRMWARE_VERSION_WIDTH)};
}

DeviceConfig decode_device_config(ByteView payload) {
  // The protocol code byte goes through protocol_from_wire, so an unknown code still yields a
  // value.
  return DeviceConfig{read_text_field(payload, DEVICE_NAME_WIDTH),
                      read_u16_le(payload.subspan(DEVICE_NAME_WIDTH)),
                      protocol_from_wire(payload[DEVICE_NAME_WIDTH + 2])};
}

CalibrationValues decode_calibration_values(ByteView payload) {
  std::size_t cursor = 0;
  CalibrationValues values;
  // Six arrays of 3 or 9 floats, 36 floats or 144 bytes. Each read advances cursor, so this order
  // is the wire order.
  values.imu_accelerometer_offsets = read_f32_array<3>(payload, cursor);
  values.imu_accelerometer_scale_matrix = read_f32_array<9>(payload, cursor);
  values.imu_gyroscope_offsets = read_f32_array<3>(payload, cursor);
  values.imu_gyroscope_scale_matrix = read_f32_array<9>(payload, cursor);
  values.magnetometer_offsets = read_f32_array<3>(payload, cursor);
  values.magnetometer_scale_matrix = read_f32_array<9>(payload, cursor);
  return values;
}

}  // namespace

DeviceProtocol protocol_from_wire(std::uint8_t code) {
  // Codes 1 to 4 convert directly; 0 and every other code fall back to USB.
  if (code >= 1 && code <= 4) return static_cast<DeviceProtocol>(code);
  return DeviceProtocol::USB;
}

std::optional<std::size_t> response_layout_size(std::uint16_t identifier) {
  switch (identifier) {
    // The minimum payload size for each identifier. Acknowledgements need 0, so an empty payload
    // passes and reads as not acknowledged; an unknown identifier gets nothing and decode_response
    // rejects it.
    case 1:
      return DEVICE_INFO_SIZE;
    case 2:
      return DEVICE_CONFIG_SIZE;
    case 8:
      return CALIBRATION_VALUES_SIZE;
    case 3:
    case 4:
    case 5:
    case 6:
    case 7:
    case 255:
      return 0;
    default:
      return std::nullopt;
  }
}

std::optional<Response> decode_response(std::uint16_t identifier, ByteView payload) {
  const std::optional<std::size_t> layout = response_layout_size(identifier);
  if (!layout || payload.size() < *layout) return std::nullopt;
  switch (identifier) {
    case 1:
      return decode_device_info(payload);
    case 2:
      return decode_device_config(payload);
    case 3:
      return SetDeviceConfigAck{acknowledged(payload)};
    case 4:
      // Whatever its payload, a reboot response becomes an error with fixed text.
      return ResponseError{std::string(REBOOT_RESPONSE_TEXT)};
    case 5:
      return MockAck{acknowledged(payload)};
    case 6:
      return SetMagnetometerCalibrationAck{acknowledged(payload)};
    case 7:
      return SetImuCalibrationAck{acknowledged(payload)};
    case 8:
      return decode_calibration_values(payload);
    default:  // 255, the only identifier left with a layout
      return CancelAck{acknowledged(payload)};
  }
}

}  // namespace tyrn::core
