// The frame every unit of traffic travels in: start word, identifier, u32 length,
// payload, CRC-16/KERMIT over everything before it.
//
// Threads: frames are plain values; every function is pure and reentrant.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <variant>

#include "core/utils.h"

namespace tyrn::core {

inline constexpr std::uint16_t HEADER_COMMAND = 0xB66B;   // host to device, wire 6B B6
inline constexpr std::uint16_t HEADER_RESPONSE = 0x5AA5;  // device to host, wire A5 5A
inline constexpr std::uint16_t HEADER_DATA = 0xA55A;      // device to host, wire 5A A5
inline constexpr std::uint16_t HEADER_MOCK = 0x6BB6;      // host to device, wire B6 6B

// Start word, identifier and length before the payload, checksum after it.
inline constexpr std::size_t FRAME_PREFIX_SIZE = 8;
inline constexpr std::size_t FRAME_OVERHEAD = 10;

// Entry i is the CRC-16/KERMIT register after shifting i right eight times.
extern const std::array<std::uint16_t, 256> CRC16_KERMIT_TABLE;

// Continues a CRC-16/KERMIT register over `bytes` (start with 0).
std::uint16_t crc16_kermit_update(std::uint16_t crc, ByteView bytes);

// Checksum of the 8-byte prefix (header, identifier, payload length) and the payload.
std::uint16_t compute_crc(std::uint16_t header, std::uint16_t identifier, ByteView payload);

// Failed parse of one whole frame. The variant names appear in messages.
struct TooShort {};
struct UnknownIdentifier {
  std::uint16_t value;  // the start word that is none of the four headers
};
struct LengthMismatch {
  std::size_t expected;  // N + 10 from the length field
  std::size_t got;       // bytes offered
};
struct BadCrc {
  std::uint16_t expected;  // computed over the received bytes
  std::uint16_t got;       // as received
};
using FrameError = std::variant<TooShort, UnknownIdentifier, LengthMismatch, BadCrc>;

// Debug rendering: "TooShort", "UnknownIdentifier(4660)",
// "LengthMismatch { expected: 14, got: 12 }", "BadCrc { expected: 4660, got: 0 }".
std::string to_debug_string(const FrameError& error);

struct FramedPacket {
  Bytes payload;
  std::uint16_t header = 0;
  std::uint16_t identifier = 0;
  std::uint16_t crc = 0;  // computed for built frames, verified for parsed ones

  // Builds a frame and computes its checksum (the protocol's `new`).
  static FramedPacket make(std::uint16_t header, std::uint16_t identifier, Bytes payload);

  // Parses exactly one whole frame; checks in order: size, start word, length, checksum.
  static std::expected<FramedPacket, FrameError> from_bytes(ByteView bytes);

  // The N + 10 wire bytes, with the stored checksum as it is.
  Bytes to_bytes() const;
  // Appends the wire bytes to `out`.
  void append_to(Bytes& out) const;
};

}  // namespace tyrn::core
