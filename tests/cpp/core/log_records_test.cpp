/*
 * Tests the log body codec: encode_log_body packs SensorReadings into the fixed-point body of a
 * record type and counts out-of-range values in an EncodeReport, and decode_log_body reads a body
 * back into readings. Unknown types and short bodies are rejected without touching anything.
 */
#include "core/log_records.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/log_parsing.h"
#include "wire_bytes.h"

namespace tyrn::core {
namespace {

using testing::hex_bytes;

SensorReadings flight_readings() {
  SensorReadings readings;
  readings.acceleration_gs = {0.5f, -0.25f, 6.0f};
  readings.angular_rate_deg_per_s = {100.0f, -50.0f, 180.0f};
  readings.magnetic_field_microteslas = {24.0f, -3.3f, -41.6f};
  readings.pressure_pascals = 96521.0f;
  readings.temperature_celsius = 12.37f;
  readings.die_temperature_celsius = 25.0f;
  return readings;
}

TEST(LogRecords, BodiesHaveTheLengthOfTheirTypeAndTheDocumentedCounts) {
  EncodeReport report;
  const SensorReadings readings = flight_readings();
  // Values are little-endian signed counts: 0.5 g at 2048 counts per g is 1024, written 00 04, and
  // -0.25 g is -512, written 00 FE.
  EXPECT_EQ(encode_log_body('A', readings, report), hex_bytes("0004 00FE 0030"));
  // Pressure is a 32-bit count of pascals, 96521 written 09 79 01 00; temperature is in hundredths
  // of a degree, 1237 written D5 04.
  EXPECT_EQ(encode_log_body('B', readings, report), hex_bytes("09790100 D504"));
  EXPECT_EQ(encode_log_body('I', readings, report),
            hex_bytes("0004 00FE 0030 6806 CCFC 880B C409 01"));
  // Magnetic field is in tenths of a microtesla, 24.0 becoming 240, written F0 00.
  EXPECT_EQ(encode_log_body('M', readings, report), hex_bytes("F000 DFFF 60FE 01"));
  EXPECT_EQ(report.clamped, 0u);
  // 'H' is not a record type, so no body comes back.
  EXPECT_FALSE(encode_log_body('H', readings, report));
  for (const std::uint8_t type : {'A', 'B', 'I', 'M'}) {
    EXPECT_EQ(encode_log_body(type, readings, report)->size(), log_record_body_length(type));
  }
}

TEST(LogRecords, DecodingGivesBackTheReadingsToWithinACount) {
  EncodeReport report;
  const SensorReadings readings = flight_readings();
  SensorReadings decoded;
  for (const std::uint8_t type : {'A', 'B', 'I', 'M'}) {
    ASSERT_TRUE(decode_log_body(type, *encode_log_body(type, readings, report), decoded));
  }
  for (std::size_t axis = 0; axis < 3; ++axis) {
    // Each tolerance is half a count: 2048 counts per g, 16.4 per degree per second, ten per
    // microtesla.
    EXPECT_NEAR(decoded.acceleration_gs[axis], readings.acceleration_gs[axis], 0.5 / 2048);
    EXPECT_NEAR(decoded.angular_rate_deg_per_s[axis], readings.angular_rate_deg_per_s[axis],
                0.5 / 16.4);
    EXPECT_NEAR(decoded.magnetic_field_microteslas[axis], readings.magnetic_field_microteslas[axis],
                0.05);
  }
  EXPECT_EQ(decoded.pressure_pascals, 96521.0f);
  EXPECT_NEAR(decoded.temperature_celsius, 12.37f, 0.005);
  EXPECT_EQ(decoded.imu_status, LOG_STATUS_VALID);
}

TEST(LogRecords, ValuesBeyondAFieldAreClampedAndNanIsZero) {
  SensorReadings readings;
  readings.acceleration_gs = {100.0f, -100.0f, std::numeric_limits<float>::quiet_NaN()};
  readings.pressure_pascals = -1.0f;
  readings.temperature_celsius = std::numeric_limits<float>::infinity();
  EncodeReport report;
  // 100 g would be 204800 counts, so it is clamped to 32767 (FF 7F), -100 g to -32768 (00 80), and
  // NaN is written as zero.
  EXPECT_EQ(encode_log_body('A', readings, report), hex_bytes("FF7F 0080 0000"));
  EXPECT_EQ(encode_log_body('B', readings, report), hex_bytes("00000000 FF7F"));
  // The report accumulates over both calls.
  EXPECT_EQ(report.clamped, 5u);
}

TEST(LogRecords, ShortBodiesAndOtherTypesSetNothing) {
  SensorReadings readings;
  readings.pressure_pascals = 1.0f;
  // Five bytes is one short of a 'B' body; neither call may change readings.
  EXPECT_FALSE(decode_log_body('B', hex_bytes("0978 0100 D5"), readings));
  EXPECT_FALSE(decode_log_body('Z', hex_bytes("0978 0100 D504"), readings));
  EXPECT_EQ(readings.pressure_pascals, 1.0f);
}

}  // namespace
}  // namespace tyrn::core
