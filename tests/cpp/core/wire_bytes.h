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

// A data frame at rest (z up, identity attitude) stamped with `timestamp`.
inline Bytes data_frame(double timestamp, float accel_z = 1.0f) {
  return frame_bytes(HEADER_DATA, 0,
                     encode_data_payload({.timestamp_seconds = timestamp,
                                          .temperature_celsius = 20.0f,
                                          .raw_acceleration_z_gs = accel_z,
                                          .est_quaternion_w = 1.0f}));
}

}  // namespace tyrn::core::testing
