/*
 * Tests telemetry and response decoding: the field tables that map the data payload onto
 * DataPacketValues and TYRNDataPacket, encoding and decoding that payload, derive_packet, and
 * decode_response for each response identifier. derive_packet copies the wire fields and computes
 * the derived ones: the raw acceleration turned 45 degrees about z and then by the normalised
 * attitude quaternion, the tilt from the up axis, and the Mach number from temperature and
 * vertical velocity. The OrientationState passed in is set by the first packet with finite
 * rotation inputs and then left alone, so a caller keeps one state per stream. Response tests pin
 * the layout sizes, the fallbacks for unknown codes and which identifiers decode at all.
 */
#include "core/tyrn_packets.h"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

#include "wire_bytes.h"

namespace tyrn::core {
namespace {

using testing::hex_bytes;

// cos 45 degrees as a float, the factor of the fixed turn about z.
constexpr float C45 = 0.70710677f;
constexpr float NaN = std::numeric_limits<float>::quiet_NaN();
constexpr float INF = std::numeric_limits<float>::infinity();

// Identity attitude, so only the fixed 45-degree turn acts on the acceleration.
DataPacketValues at_rest(float ax, float ay, float az) {
  DataPacketValues values;
  values.raw_acceleration_x_gs = ax;
  values.raw_acceleration_y_gs = ay;
  values.raw_acceleration_z_gs = az;
  values.est_quaternion_w = 1.0f;
  return values;
}

DataPacketValues with_attitude(DataPacketValues values, float w, float x, float y, float z) {
  values.est_quaternion_w = w;
  values.est_quaternion_x = x;
  values.est_quaternion_y = y;
  values.est_quaternion_z = z;
  return values;
}

// ---- The field table -----------------------------------------------------

template <class Field>
using ValueOf = typename std::remove_cvref_t<Field>::Value;

// The payload holds the f64 timestamp, then f32 values back to back; the names of the wire
// values and their order are those of the record without the derived fields.
TEST(TelemetryFields, PayloadIsAnF64TimestampThenF32ValuesBackToBack) {
  std::vector<std::string> names;
  std::size_t end = 0;
  // Each wire field must start where the previous one ended, so any gap or overlap shows as an
  // offset mismatch.
  for_each_wire_field([&](const auto& wire) {
    const std::size_t width = sizeof(ValueOf<decltype(wire)>);
    names.emplace_back(wire.name);
    EXPECT_EQ(wire.offset, end) << wire.name;
    // The first field is the 8-byte timestamp and every later one is 4 bytes.
    EXPECT_EQ(width, names.size() == 1 ? 8u : 4u) << wire.name;
    end = wire.offset + width;
  });
  EXPECT_EQ(names.front(), "timestamp_seconds");
  EXPECT_EQ(end, DATA_PAYLOAD_SIZE);
  EXPECT_EQ(names,
            std::vector<std::string>(DATA_WIRE_FIELD_NAMES.begin(), DATA_WIRE_FIELD_NAMES.end()));

  // The record's other fields are the derived ones.
  std::vector<std::string> derived(DATA_PACKET_FIELD_NAMES.begin(), DATA_PACKET_FIELD_NAMES.end());
  // Removing the wire names leaves only the derived fields, in record order.
  for (const std::string& name : names) std::erase(derived, name);
  EXPECT_EQ(derived,
            (std::vector<std::string>{
                "raw_rotated_acceleration_x_gs", "raw_rotated_acceleration_y_gs",
                "raw_rotated_acceleration_z_gs", "est_tilt_angle_degrees", "est_mach_number"}));
}

// Each record field is its own member, visited once, in attribute order.
TEST(TelemetryFields, RecordFieldsAreVisitedOnceEachInAttributeOrder) {
  TYRNDataPacket packet;
  std::vector<std::string> names;
  for_each_packet_field([&](const auto& field) {
    names.emplace_back(field.name);
    // Stores the field's 1-based position, so a second visit, or two descriptors sharing a member,
    // shows up in the readback below.
    packet.*field.field = static_cast<ValueOf<decltype(field)>>(names.size());
  });
  EXPECT_EQ(names, std::vector<std::string>(DATA_PACKET_FIELD_NAMES.begin(),
                                            DATA_PACKET_FIELD_NAMES.end()));
  double expected = 0.0;
  for_each_packet_field(
      [&](const auto& field) { EXPECT_EQ(packet.*field.field, expected += 1.0) << field.name; });
  // The timestamp is the first record field, the tilt the tenth and the Mach number the
  // nineteenth.
  EXPECT_EQ(packet.timestamp_seconds, 1.0);
  EXPECT_EQ(packet.est_tilt_angle_degrees, 10.0f);
  EXPECT_EQ(packet.est_mach_number, 19.0f);
}

// ---- Decoding and encoding ---------------------------------------------------

// Wire values that all differ, so a value read from the wrong place shows: the timestamp
// needs double precision, the others are 1.5, 2.5 and so on in payload order.
DataPacketValues distinct_values() {
  DataPacketValues values;
  float next = 0.5f;
  for_each_wire_field([&](const auto& wire) {
    values.*wire.value = next;
    next += 1.0f;
  });
  // Field i has received i + 0.5; the timestamp at field 0 is then replaced by a value a float
  // could not hold.
  values.timestamp_seconds = 123.456789012345;
  return values;
}

// The payload of distinct_values(), written out value by value.
Bytes distinct_payload() {
  Bytes payload;
  write_f64_le(payload, 123.456789012345);
  // Starts at 1 because field 0 is the timestamp, written as f64 above.
  for (std::size_t i = 1; i < DATA_WIRE_FIELD_COUNT; ++i) {
    write_f32_le(payload, static_cast<float>(i) + 0.5f);
  }
  return payload;
}

void expect_same_values(const DataPacketValues& a, const DataPacketValues& b) {
  // Compared through their encoding, so the check is bit-exact and covers every wire field.
  EXPECT_EQ(encode_data_payload(a), encode_data_payload(b));
}

TEST(DecodeDataPacket, ReadsEveryFieldAtItsOffset) {
  const auto decoded = decode_data_packet(distinct_payload());
  ASSERT_TRUE(decoded.has_value());
  expect_same_values(*decoded, distinct_values());
  EXPECT_EQ(decoded->timestamp_seconds, 123.456789012345);
  // Spot checks: pressure is wire field 2 and the z quaternion field 17.
  EXPECT_EQ(decoded->pressure_pascals, 2.5f);
  EXPECT_EQ(decoded->raw_angular_rate_x_deg_per_s, 6.5f);
  EXPECT_EQ(decoded->est_velocity_z_meters_per_s, 13.5f);
  EXPECT_EQ(decoded->est_quaternion_z, 17.5f);
}

TEST(DecodeDataPacket, IgnoresBytesBeyondTheLayoutAndRejectsShortPayloads) {
  Bytes payload = distinct_payload();
  payload.insert(payload.end(), {0xFF, 0xFF, 0xFF, 0xFF});
  const auto decoded = decode_data_packet(payload);
  ASSERT_TRUE(decoded.has_value());
  expect_same_values(*decoded, distinct_values());
  // One byte short of DATA_PAYLOAD_SIZE, and an empty view, both fail.
  EXPECT_FALSE(decode_data_packet(ByteView(payload).first(DATA_PAYLOAD_SIZE - 1)).has_value());
  EXPECT_FALSE(decode_data_packet({}).has_value());
}

TEST(EncodeDataPayload, WritesWhatTheDeviceSends) {
  EXPECT_EQ(encode_data_payload(distinct_values()), distinct_payload());
  EXPECT_EQ(encode_data_payload({}), Bytes(DATA_PAYLOAD_SIZE, 0));
}

// ---- Derived fields ----------------------------------------------------------

// The bit pattern of a value, so that NaN compares equal to itself.
template <class T>
auto bits_of(T value) {
  return std::bit_cast<std::array<std::uint8_t, sizeof(T)>>(value);
}

TEST(DerivePacket, PassesWireFieldsThroughUntouched) {
  DataPacketValues values = distinct_values();
  // Non-finite wire values must pass through bit for bit.
  values.pressure_pascals = NaN;
  values.magnetic_field_y_microteslas = -INF;
  OrientationState state = OrientationState::Undetermined;
  const TYRNDataPacket packet = derive_packet(values, state);
  for_each_wire_field([&](const auto& wire) {
    EXPECT_EQ(bits_of(packet.*wire.field), bits_of(values.*wire.value)) << wire.name;
  });
  EXPECT_TRUE(std::isnan(packet.pressure_pascals));
  EXPECT_EQ(packet.magnetic_field_y_microteslas, -INF);
}

TEST(DerivePacket, AllZeroAtIdentityGivesZerosAndDetectsPlusZ) {
  OrientationState state = OrientationState::Undetermined;
  // With zero acceleration the rotated values and tilt are zero, and detection falls back to
  // PlusZ.
  const TYRNDataPacket packet = derive_packet(at_rest(0, 0, 0), state);
  EXPECT_EQ(packet.raw_rotated_acceleration_x_gs, 0.0f);
  EXPECT_EQ(packet.raw_rotated_acceleration_y_gs, 0.0f);
  EXPECT_EQ(packet.raw_rotated_acceleration_z_gs, 0.0f);
  EXPECT_EQ(packet.est_tilt_angle_degrees, 0.0f);
  EXPECT_EQ(packet.est_mach_number, 0.0f);
  EXPECT_EQ(state, OrientationState::PlusZ);
}

TEST(DerivePacket, TurnsRawAccelerationBy45DegreesAboutZ) {
  OrientationState state = OrientationState::PlusZ;
  // (1, 0, 0) turned 45 degrees about z is (C45, C45, 0); (0, 1, 0) becomes (-C45, C45, 0).
  const TYRNDataPacket x = derive_packet(at_rest(1, 0, 0), state);
  EXPECT_EQ(x.raw_rotated_acceleration_x_gs, C45);
  EXPECT_EQ(x.raw_rotated_acceleration_y_gs, C45);
  EXPECT_EQ(x.raw_rotated_acceleration_z_gs, 0.0f);
  const TYRNDataPacket y = derive_packet(at_rest(0, 1, 0), state);
  EXPECT_EQ(y.raw_rotated_acceleration_x_gs, -C45);
  EXPECT_EQ(y.raw_rotated_acceleration_y_gs, C45);
  EXPECT_EQ(y.raw_rotated_acceleration_z_gs, 0.0f);
}

// Each product is rounded before the difference, so equal inputs cancel exactly; a fused
// multiply-add would leave the rounding error of one product behind.
TEST(DerivePacket, RoundsEachProductBeforeSumming) {
  OrientationState state = OrientationState::PlusZ;
  const float a = 0.1f;
  const TYRNDataPacket packet = derive_packet(at_rest(a, a, 0), state);
  EXPECT_EQ(packet.raw_rotated_acceleration_x_gs, 0.0f);
  EXPECT_EQ(packet.raw_rotated_acceleration_y_gs, 2.0f * (C45 * a));
}

struct AxisCase {
  float ax, ay, az;
  OrientationState expected;
};

TEST(DerivePacket, DetectsTheUpAxisFromTheFirstPacket) {
  // Detection works on the turned vector: (1, -1, 0) becomes about (1.414, 0, 0), so +X; (-1, 1,
  // 0) gives -X, (1, 1, 0) gives +Y and (-1, -1, 0) gives -Y; z is untouched. With 3e38, C45 *
  // 3e38 twice sums past the float maximum.
  const AxisCase cases[] = {
      {1, -1, 0, OrientationState::PlusX},
      {-1, 1, 0, OrientationState::MinusX},
      {1, 1, 0, OrientationState::PlusY},
      {-1, -1, 0, OrientationState::MinusY},
      {0, 0, 1, OrientationState::PlusZ},
      {0, 0, -1, OrientationState::MinusZ},
      // Equal x and z scores: the lower index wins.
      {1, -1, 1.4142135f, OrientationState::PlusX},
      // Too small to tell, or overflowing once turned: +Z.
      {0, 0, 1e-8f, OrientationState::PlusZ},
      {3e38f, -3e38f, 0, OrientationState::PlusZ},
  };
  for (const auto& c : cases) {
    OrientationState state = OrientationState::Undetermined;
    // Each case starts Undetermined, so this first packet decides.
    derive_packet(at_rest(c.ax, c.ay, c.az), state);
    EXPECT_EQ(state, c.expected) << c.ax << ", " << c.ay << ", " << c.az;
  }
}

TEST(DerivePacket, KeepsADetectedAxis) {
  OrientationState state = OrientationState::Undetermined;
  derive_packet(at_rest(0, 0, 1), state);
  // A second packet pointing down does not move the state.
  derive_packet(at_rest(0, 0, -1), state);
  EXPECT_EQ(state, OrientationState::PlusZ);
}

TEST(DerivePacket, MeasuresTiltFromTheDetectedUpAxis) {
  const float half = 0.70710677f;  // cos and sin of 45 degrees: a 90-degree turn about x
  OrientationState plus_z = OrientationState::Undetermined;
  derive_packet(at_rest(0, 0, 1), plus_z);
  ASSERT_EQ(plus_z, OrientationState::PlusZ);
  EXPECT_EQ(derive_packet(at_rest(0, 0, 1), plus_z).est_tilt_angle_degrees, 0.0f);
  // (half, half, 0, 0) turns the body +Z onto a horizontal world axis, 90 degrees from up.
  EXPECT_NEAR(derive_packet(with_attitude(at_rest(0, 0, 1), half, half, 0, 0), plus_z)
                  .est_tilt_angle_degrees,
              90.0f, 1e-3f);

  OrientationState minus_z = OrientationState::Undetermined;
  derive_packet(at_rest(0, 0, -1), minus_z);
  ASSERT_EQ(minus_z, OrientationState::MinusZ);
  // At identity the body -Z axis points straight down, 180 degrees from up.
  EXPECT_NEAR(derive_packet(at_rest(0, 0, -1), minus_z).est_tilt_angle_degrees, 180.0f, 1e-3f);
  // Half a turn about x carries -Z onto world +Z.
  EXPECT_NEAR(
      derive_packet(with_attitude(at_rest(0, 0, -1), 0, 1, 0, 0), minus_z).est_tilt_angle_degrees,
      0.0f, 1e-3f);
}

TEST(DerivePacket, NormalisesTheQuaternionBeforeTurning) {
  OrientationState state = OrientationState::PlusZ;
  // (2, 0, 0, 2) is a 90-degree turn about z once normalised.
  const TYRNDataPacket packet = derive_packet(with_attitude(at_rest(1, -1, 0), 2, 0, 0, 2), state);
  // (1, -1, 0) turned 45 degrees is (1.414, 0, 0), and the quarter turn about z carries it to (0,
  // 1.414, 0).
  EXPECT_NEAR(packet.raw_rotated_acceleration_x_gs, 0.0f, 1e-6f);
  EXPECT_NEAR(packet.raw_rotated_acceleration_y_gs, 1.4142135f, 1e-6f);
  EXPECT_NEAR(packet.raw_rotated_acceleration_z_gs, 0.0f, 1e-6f);
}

TEST(DerivePacket, ZeroQuaternionLeavesTheAccelerationUnrotated) {
  OrientationState state = OrientationState::Undetermined;
  // A zero quaternion cannot be normalised, so only the 45-degree turn is applied; x' = C45 beats
  // z' = 0.5, so detection picks PlusX.
  const TYRNDataPacket packet =
      derive_packet(with_attitude(at_rest(1, 0, 0.5f), 0, 0, 0, 0), state);
  EXPECT_EQ(packet.raw_rotated_acceleration_x_gs, C45);
  EXPECT_EQ(packet.raw_rotated_acceleration_y_gs, C45);
  EXPECT_EQ(packet.raw_rotated_acceleration_z_gs, 0.5f);
  EXPECT_EQ(packet.est_tilt_angle_degrees, 0.0f);
  EXPECT_EQ(state, OrientationState::PlusX);  // detection still runs
}

TEST(DerivePacket, NonFiniteAccelerationOrAttitudeZeroesTheRotationButNotMach) {
  // Seven inputs feed the rotation, three acceleration components and four quaternion components;
  // each gets NaN, +inf and -inf in turn.
  for (int field = 0; field < 7; ++field) {
    for (const float bad : {NaN, INF, -INF}) {
      DataPacketValues values = at_rest(0.3f, 0.2f, 1.0f);
      values.temperature_celsius = 15.0f;
      values.est_velocity_z_meters_per_s = -34.0f;
      float* const gated[] = {&values.raw_acceleration_x_gs, &values.raw_acceleration_y_gs,
                              &values.raw_acceleration_z_gs, &values.est_quaternion_w,
                              &values.est_quaternion_x,      &values.est_quaternion_y,
                              &values.est_quaternion_z};
      *gated[field] = bad;
      OrientationState state = OrientationState::Undetermined;
      const TYRNDataPacket packet = derive_packet(values, state);
      EXPECT_EQ(packet.raw_rotated_acceleration_x_gs, 0.0f) << field;
      EXPECT_EQ(packet.raw_rotated_acceleration_y_gs, 0.0f) << field;
      EXPECT_EQ(packet.raw_rotated_acceleration_z_gs, 0.0f) << field;
      EXPECT_EQ(packet.est_tilt_angle_degrees, 0.0f) << field;
      // No axis is taken from a packet with non-finite rotation inputs, so detection waits for a
      // later packet.
      EXPECT_EQ(state, OrientationState::Undetermined) << field;
      // Mach uses neither input group, so it still comes out near 0.0999 for 34 m/s at 15 degrees
      // C.
      EXPECT_NEAR(packet.est_mach_number, 0.09991f, 1e-5f) << field;
    }
  }
}

struct MachCase {
  float temperature;
  float velocity;
  float expected;
};

TEST(DerivePacket, MachNumber) {
  // At 15 degrees C sound travels about 340.3 m/s, so 34 m/s is Mach 0.0999; at or below -273.15
  // degrees C, or with a non-finite temperature or velocity, the result is 0.
  const MachCase cases[] = {
      {15.0f, -34.0f, 0.09991f},  // the sign of the velocity is dropped
      {15.0f, 34.0f, 0.09991f},  {15.0f, 0.0f, 0.0f}, {-273.15f, 10.0f, 0.0f},
      {-300.0f, 10.0f, 0.0f},    {NaN, 10.0f, 0.0f},  {INF, 10.0f, 0.0f},
      {15.0f, NaN, 0.0f},        {15.0f, -INF, 0.0f},
  };
  for (const auto& c : cases) {
    DataPacketValues values = at_rest(0, 0, 1);
    values.temperature_celsius = c.temperature;
    values.est_velocity_z_meters_per_s = c.velocity;
    OrientationState state = OrientationState::Undetermined;
    EXPECT_NEAR(derive_packet(values, state).est_mach_number, c.expected, 1e-5f)
        << c.temperature << " C, " << c.velocity << " m/s";
  }
}

// ---- Responses ---------------------------------------------------------------

Bytes device_info_payload(const char* version_hex) {
  // The id as u64 little-endian, then the version bytes given in hex.
  Bytes payload;
  write_u64_le(payload, 0x0102030405060708u);
  const Bytes version = hex_bytes(version_hex);
  payload.insert(payload.end(), version.begin(), version.end());
  return payload;
}

TEST(DecodeResponse, DeviceInfo) {
  // The version field stops at its first zero byte.
  const auto short_version = decode_response(1, device_info_payload("31 2E 32 2E 33 00 00 00"));
  ASSERT_TRUE(short_version.has_value());
  const auto& info = std::get<DeviceInfo>(*short_version);
  EXPECT_EQ(info.id, 0x0102030405060708u);
  EXPECT_EQ(info.firmware_version, "1.2.3");

  // No zero byte: all eight characters; bytes beyond the layout are ignored.
  const auto full = decode_response(1, device_info_payload("31 2E 32 2E 33 2D 72 63 34 34"));
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(std::get<DeviceInfo>(*full).firmware_version, "1.2.3-rc");
}

Bytes device_config_payload(const char* name_hex, const char* tail_hex) {
  Bytes payload = hex_bytes(name_hex);
  // The name is zero-padded to 32 bytes; the tail then holds a u16 frequency and a protocol byte,
  // 35 bytes in all.
  payload.resize(32, 0);
  const Bytes tail = hex_bytes(tail_hex);
  payload.insert(payload.end(), tail.begin(), tail.end());
  return payload;
}

TEST(DecodeResponse, DeviceConfig) {
  // E8 03 is 1000 little-endian and 04 is the SPI code.
  const auto config = decode_response(2, device_config_payload("FF FE", "E8 03 04"));
  ASSERT_TRUE(config.has_value());
  const auto& decoded = std::get<DeviceConfig>(*config);
  EXPECT_EQ(decoded.name, "\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(decoded.frequency, 1000);
  EXPECT_EQ(decoded.protocol, DeviceProtocol::SPI);
}

TEST(DecodeResponse, UnknownProtocolCodesFallBackToUsb) {
  // Only codes 2, 3 and 4 have their own protocol; 0, 1 and anything above 4 map to USB.
  const std::pair<std::uint8_t, DeviceProtocol> codes[] = {
      {0, DeviceProtocol::USB}, {1, DeviceProtocol::USB},   {2, DeviceProtocol::UART},
      {3, DeviceProtocol::I2C}, {4, DeviceProtocol::SPI},   {5, DeviceProtocol::USB},
      {9, DeviceProtocol::USB}, {255, DeviceProtocol::USB},
  };
  for (const auto& [code, protocol] : codes) {
    EXPECT_EQ(protocol_from_wire(code), protocol) << int{code};
    // Frequency 100 as 64 00; the appended code brings the payload to its 35-byte layout.
    Bytes payload = device_config_payload("61", "64 00");
    payload.push_back(code);
    const auto config = decode_response(2, payload);
    ASSERT_TRUE(config.has_value());
    EXPECT_EQ(std::get<DeviceConfig>(*config).protocol, protocol) << int{code};
  }
}

TEST(DecodeResponse, AcknowledgementsAreTrueOnlyForAFirstByteOfOne) {
  const std::pair<std::uint16_t, ResponseKind> acks[] = {
      {3, ResponseKind::SetDeviceConfigAck},
      {5, ResponseKind::MockAck},
      {6, ResponseKind::SetMagnetometerCalibrationAck},
      {7, ResponseKind::SetImuCalibrationAck},
      {255, ResponseKind::CancelAck},
  };
  // Only a first byte of exactly 1 counts as success; extra bytes are ignored, and an empty
  // payload still decodes, as false.
  const std::pair<const char*, bool> payloads[] = {
      {"01", true}, {"01 FF", true}, {"02", false}, {"00", false}, {"", false},
  };
  for (const auto& [identifier, kind] : acks) {
    for (const auto& [payload, success] : payloads) {
      const auto response = decode_response(identifier, hex_bytes(payload));
      ASSERT_TRUE(response.has_value()) << identifier;
      ASSERT_EQ(kind_of(*response), kind) << identifier;
      const bool decoded = std::visit(
          [](const auto& value) {
            // Only acknowledgement types have a success member, so any other alternative fails the
            // test.
            if constexpr (requires { value.success; }) {
              return value.success;
            } else {
              ADD_FAILURE() << "not an acknowledgement";
              return false;
            }
          },
          *response);
      EXPECT_EQ(decoded, success) << identifier << " with payload '" << payload << "'";
    }
  }
}

TEST(DecodeResponse, CalibrationValuesInTableOrder) {
  Bytes payload;
  // 36 floats make the 144-byte layout of identifier 8; float index i holds the value i.
  for (int i = 0; i < 36; ++i) write_f32_le(payload, static_cast<float>(i));
  const auto response = decode_response(8, payload);
  ASSERT_TRUE(response.has_value());
  const auto& values = std::get<CalibrationValues>(*response);
  EXPECT_EQ(values.imu_accelerometer_offsets, (std::array<float, 3>{0, 1, 2}));
  EXPECT_EQ(values.imu_accelerometer_scale_matrix,
            (std::array<float, 9>{3, 4, 5, 6, 7, 8, 9, 10, 11}));
  EXPECT_EQ(values.imu_gyroscope_offsets, (std::array<float, 3>{12, 13, 14}));
  EXPECT_EQ(values.imu_gyroscope_scale_matrix,
            (std::array<float, 9>{15, 16, 17, 18, 19, 20, 21, 22, 23}));
  EXPECT_EQ(values.magnetometer_offsets, (std::array<float, 3>{24, 25, 26}));
  EXPECT_EQ(values.magnetometer_scale_matrix,
            (std::array<float, 9>{27, 28, 29, 30, 31, 32, 33, 34, 35}));
}

TEST(DecodeResponse, RebootYieldsTheFixedErrorWhateverThePayload) {
  for (const char* payload : {"", "01", "DE AD BE EF"}) {
    // Identifier 4 decodes whatever its payload, even an empty one, always to this error response.
    const auto response = decode_response(4, hex_bytes(payload));
    ASSERT_TRUE(response.has_value());
    EXPECT_EQ(std::get<ResponseError>(*response).text, "No decoded response for Reboot");
  }
}

TEST(DecodeResponse, PayloadsShorterThanTheirLayoutAreNotDecoded) {
  for (const auto& [identifier, size] :
       {std::pair<std::uint16_t, std::size_t>{1, 16}, {2, 35}, {8, 144}}) {
    const Bytes payload(size, 0);
    // The layout sizes are 16, 35 and 144 bytes; one byte less yields nothing.
    EXPECT_EQ(response_layout_size(identifier), size);
    EXPECT_TRUE(decode_response(identifier, payload).has_value()) << identifier;
    EXPECT_FALSE(decode_response(identifier, ByteView(payload).first(size - 1)).has_value())
        << identifier;
  }
}

TEST(DecodeResponse, IdentifiersThatAreNotResponsesYieldNothing) {
  // 9 and 254 lie between known identifiers; 256 and 0x01FF have low bytes 0 and 255, so they show
  // the full 16 bits are compared.
  for (const std::uint16_t identifier : {0, 9, 254, 256, 0x01FF, 0xFFFF}) {
    EXPECT_FALSE(response_layout_size(identifier).has_value()) << identifier;
    EXPECT_FALSE(decode_response(identifier, Bytes(200, 1)).has_value()) << identifier;
  }
}

TEST(DecodeResponse, FromAFrame) {
  const auto frame = FramedPacket::from_bytes(hex_bytes("A5 5A 03 00 01 00 00 00 01 0F EB"));
  ASSERT_TRUE(frame.has_value());
  // The frame overload decodes from the frame's identifier and payload, here identifier 3 with
  // payload 01.
  const auto response = decode_response(*frame);
  ASSERT_TRUE(response.has_value());
  EXPECT_TRUE(std::get<SetDeviceConfigAck>(*response).success);
}

}  // namespace
}  // namespace tyrn::core
