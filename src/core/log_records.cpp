/*
 * Converts sensor readings to and from the integer bodies of 'A', 'B', 'I' and 'M' log records.
 * Encoding scales each reading by its counts-per-unit constant, rounds it and clamps it through
 * to_count, which tallies each clamp in the caller's EncodeReport. Decoding reads the same
 * little-endian fields at the same offsets and divides by the same scales, so body lengths match
 * log_record_body_length.
 */
#include "core/log_records.h"

#include <cmath>
#include <limits>

#include "core/log_parsing.h"

namespace tyrn::core {

namespace {

// The nearest count of `value` at `counts_per_unit`, within [low, high].
template <typename Int>
Int to_count(float value, double counts_per_unit, EncodeReport& report) {
  constexpr double low = static_cast<double>(std::numeric_limits<Int>::min());
  constexpr double high = static_cast<double>(std::numeric_limits<Int>::max());
  // Scaled and rounded in double, with halves going away from zero; for example, 1.5 g at 2048
  // counts per g gives 3072.
  const double count = std::round(static_cast<double>(value) * counts_per_unit);
  // NaN fails both range comparisons below, so it must be caught here; casting it to an integer
  // would be undefined.
  if (std::isnan(count)) {
    ++report.clamped;
    return 0;
  }
  // Infinities land here as well. For example, 20 g gives 40960, above the s16 maximum of 32767,
  // so 32767 is written and the report grows by one; a negative pressure becomes 0.
  if (count < low || count > high) {
    ++report.clamped;
    return static_cast<Int>(count < low ? low : high);
  }
  return static_cast<Int>(count);
}

void write_s16(Bytes& out, float value, double counts_per_unit, EncodeReport& report) {
  write_u16_le(out,
               static_cast<std::uint16_t>(to_count<std::int16_t>(value, counts_per_unit, report)));
}

void write_vector(Bytes& out, const std::array<float, 3>& values, double counts_per_unit,
                  EncodeReport& report) {
  for (const float value : values) write_s16(out, value, counts_per_unit, report);
}

float read_s16(ByteView body, std::size_t offset, double counts_per_unit) {
  // The u16 is reinterpreted as two's complement: 0xF800 becomes -2048, which is -1 g at the
  // acceleration scale.
  const auto count = static_cast<std::int16_t>(read_u16_le(body.subspan(offset)));
  return static_cast<float>(count / counts_per_unit);
}

std::array<float, 3> read_vector(ByteView body, std::size_t offset, double counts_per_unit) {
  return {read_s16(body, offset, counts_per_unit), read_s16(body, offset + 2, counts_per_unit),
          read_s16(body, offset + 4, counts_per_unit)};
}

}  // namespace

std::optional<Bytes> encode_log_body(std::uint8_t type, const SensorReadings& readings,
                                     EncodeReport& report) {
  Bytes body;
  body.reserve(log_record_body_length(type));
  switch (type) {
    case 'A':
      write_vector(body, readings.acceleration_gs, LOG_ACCELERATION_COUNTS_PER_G, report);
      return body;
    case 'B':
      // Pressure is the only unsigned field: a u32 at offset 0, then the s16 temperature at offset
      // 4, six bytes in all.
      write_u32_le(body, to_count<std::uint32_t>(readings.pressure_pascals,
                                                 LOG_PRESSURE_COUNTS_PER_PASCAL, report));
      write_s16(body, readings.temperature_celsius, LOG_TEMPERATURE_COUNTS_PER_CELSIUS, report);
      return body;
    case 'I':
      write_vector(body, readings.acceleration_gs, LOG_ACCELERATION_COUNTS_PER_G, report);
      // The vectors sit at offsets 0 and 6, die temperature at 12 and the status byte at 14, 15
      // bytes in all, as decode_log_body reads them.
      write_vector(body, readings.angular_rate_deg_per_s, LOG_ANGULAR_RATE_COUNTS_PER_DEG_PER_S,
                   report);
      write_s16(body, readings.die_temperature_celsius, LOG_TEMPERATURE_COUNTS_PER_CELSIUS, report);
      write_u8(body, readings.imu_status);
      return body;
    case 'M':
      write_vector(body, readings.magnetic_field_microteslas,
                   LOG_MAGNETIC_FIELD_COUNTS_PER_MICROTESLA, report);
      write_u8(body, readings.magnetometer_status);
      return body;
    default:
      return std::nullopt;
  }
}

bool decode_log_body(std::uint8_t type, ByteView body, SensorReadings& readings) {
  const std::size_t length = log_record_body_length(type);
  // Checked before the switch so every read below stays inside the body; a longer body is accepted
  // and its extra bytes are ignored.
  if (length == 0 || body.size() < length) return false;
  switch (type) {
    case 'A':
      readings.acceleration_gs = read_vector(body, 0, LOG_ACCELERATION_COUNTS_PER_G);
      break;
    case 'B':
      readings.pressure_pascals =
          static_cast<float>(read_u32_le(body) / LOG_PRESSURE_COUNTS_PER_PASCAL);
      readings.temperature_celsius = read_s16(body, 4, LOG_TEMPERATURE_COUNTS_PER_CELSIUS);
      break;
    case 'I':
      readings.acceleration_gs = read_vector(body, 0, LOG_ACCELERATION_COUNTS_PER_G);
      readings.angular_rate_deg_per_s = read_vector(body, 6, LOG_ANGULAR_RATE_COUNTS_PER_DEG_PER_S);
      readings.die_temperature_celsius = read_s16(body, 12, LOG_TEMPERATURE_COUNTS_PER_CELSIUS);
      readings.imu_status = body[14];
      break;
    case 'M':
      readings.magnetic_field_microteslas =
          read_vector(body, 0, LOG_MAGNETIC_FIELD_COUNTS_PER_MICROTESLA);
      readings.magnetometer_status = body[6];
      break;
    default:
      return false;
  }
  return true;
}

}  // namespace tyrn::core
