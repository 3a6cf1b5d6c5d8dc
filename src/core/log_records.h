// What the bodies of log records mean: the sensor readings each record type carries and
// the scales of their integer counts. The converter that writes logs from recordings, the
// log generator and the simulator that replays logs all go through this one table.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "core/utils.h"

namespace tyrn::core {

// Counts per unit of each quantity in a record body.
inline constexpr double LOG_ACCELERATION_COUNTS_PER_G = 2048.0;           // s16, +-16 g
inline constexpr double LOG_ANGULAR_RATE_COUNTS_PER_DEG_PER_S = 16.4;     // s16, +-2000 deg/s
inline constexpr double LOG_MAGNETIC_FIELD_COUNTS_PER_MICROTESLA = 10.0;  // s16, 0.1 uT
inline constexpr double LOG_PRESSURE_COUNTS_PER_PASCAL = 1.0;             // u32
inline constexpr double LOG_TEMPERATURE_COUNTS_PER_CELSIUS = 100.0;       // s16, 0.01 C

// The status byte of 'I' and 'M' records: bit 0 set when the reading is valid.
inline constexpr std::uint8_t LOG_STATUS_VALID = 0x01;

// Every reading a log can carry, in engineering units. A record sets only its own fields.
struct SensorReadings {
  std::array<float, 3> acceleration_gs{};               // 'A' and 'I'
  std::array<float, 3> angular_rate_deg_per_s{};        // 'I'
  std::array<float, 3> magnetic_field_microteslas{};    // 'M'
  float pressure_pascals = 0.0f;                        // 'B'
  float temperature_celsius = 0.0f;                     // 'B'
  float die_temperature_celsius = 0.0f;                 // 'I'
  std::uint8_t imu_status = LOG_STATUS_VALID;           // 'I'
  std::uint8_t magnetometer_status = LOG_STATUS_VALID;  // 'M'
};

// Counts that do not fit their field: out of range (clamped to the nearest end) or NaN
// (written as 0).
struct EncodeReport {
  std::uint64_t clamped = 0;
};

// The body of a record of `type` ('A', 'B', 'I' or 'M') with the readings it carries, or
// nothing for another type. Each value is rounded to the nearest count.
std::optional<Bytes> encode_log_body(std::uint8_t type, const SensorReadings& readings,
                                     EncodeReport& report);

// Sets the readings a record body of `type` carries; false (nothing set) for another type
// or a body shorter than the type's.
bool decode_log_body(std::uint8_t type, ByteView body, SensorReadings& readings);

}  // namespace tyrn::core
