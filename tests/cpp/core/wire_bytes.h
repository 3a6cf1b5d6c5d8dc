// Byte-building helpers shared by the core tests.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/framed_packet.h"
#include "core/tyrn_packets.h"

namespace tyrn::core::testing {

// "6B B6 01" -> {0x6B, 0xB6, 0x01}; blanks are ignored.
inline Bytes hex_bytes(std::string_view text) {
  Bytes out;
  std::string digits;
  for (const char c : text) {
    if (c == ' ') continue;
    digits.push_back(c);
    if (digits.size() == 2) {
      out.push_back(static_cast<std::uint8_t>(std::stoul(digits, nullptr, 16)));
      digits.clear();
    }
  }
  if (!digits.empty()) throw std::invalid_argument("odd number of hex digits");
  return out;
}

inline Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

inline Bytes frame_bytes(std::uint16_t header, std::uint16_t identifier, Bytes payload) {
  return FramedPacket::make(header, identifier, std::move(payload)).to_bytes();
}

// The 76-byte wire image of the 18 telemetry values.
inline Bytes data_payload(const DataPacketValues& v) {
  Bytes out;
  write_f64_le(out, v.timestamp_seconds);
  for (const float value :
       {v.temperature_celsius, v.pressure_pascals, v.raw_acceleration_x_gs, v.raw_acceleration_y_gs,
        v.raw_acceleration_z_gs, v.raw_angular_rate_x_deg_per_s, v.raw_angular_rate_y_deg_per_s,
        v.raw_angular_rate_z_deg_per_s, v.magnetic_field_x_microteslas,
        v.magnetic_field_y_microteslas, v.magnetic_field_z_microteslas, v.est_position_z_meters,
        v.est_velocity_z_meters_per_s, v.est_quaternion_w, v.est_quaternion_x, v.est_quaternion_y,
        v.est_quaternion_z}) {
    write_f32_le(out, value);
  }
  return out;
}

// A data frame at rest (z up, identity attitude) stamped with `timestamp`.
inline Bytes data_frame(double timestamp, float accel_z = 1.0f) {
  DataPacketValues values;
  values.timestamp_seconds = timestamp;
  values.temperature_celsius = 20.0f;
  values.raw_acceleration_z_gs = accel_z;
  values.est_quaternion_w = 1.0f;
  return frame_bytes(HEADER_DATA, 0, data_payload(values));
}

}  // namespace tyrn::core::testing
