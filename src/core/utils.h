// Little-endian field readers and writers, and the text-field rule of the protocol.
//
// Threads: pure functions over caller-owned bytes; reentrant, any thread.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace tyrn::core {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// Readers take the bytes at the front of `bytes`; the caller guarantees the width.
inline std::uint16_t read_u16_le(ByteView bytes) {
  return static_cast<std::uint16_t>(bytes[0] | (bytes[1] << 8));
}
inline std::uint32_t read_u32_le(ByteView bytes) {
  return static_cast<std::uint32_t>(bytes[0]) | (static_cast<std::uint32_t>(bytes[1]) << 8) |
         (static_cast<std::uint32_t>(bytes[2]) << 16) |
         (static_cast<std::uint32_t>(bytes[3]) << 24);
}
inline std::uint64_t read_u64_le(ByteView bytes) {
  return static_cast<std::uint64_t>(read_u32_le(bytes)) |
         (static_cast<std::uint64_t>(read_u32_le(bytes.subspan(4))) << 32);
}
inline float read_f32_le(ByteView bytes) {
  return std::bit_cast<float>(read_u32_le(bytes));
}
inline double read_f64_le(ByteView bytes) {
  return std::bit_cast<double>(read_u64_le(bytes));
}

// Writers append to `out`.
inline void write_u8(Bytes& out, std::uint8_t value) {
  out.push_back(value);
}
inline void write_u16_le(Bytes& out, std::uint16_t value) {
  out.push_back(static_cast<std::uint8_t>(value));
  out.push_back(static_cast<std::uint8_t>(value >> 8));
}
inline void write_u32_le(Bytes& out, std::uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8)
    out.push_back(static_cast<std::uint8_t>(value >> shift));
}
inline void write_u64_le(Bytes& out, std::uint64_t value) {
  for (int shift = 0; shift < 64; shift += 8)
    out.push_back(static_cast<std::uint8_t>(value >> shift));
}
inline void write_f32_le(Bytes& out, float value) {
  write_u32_le(out, std::bit_cast<std::uint32_t>(value));
}
inline void write_f64_le(Bytes& out, double value) {
  write_u64_le(out, std::bit_cast<std::uint64_t>(value));
}

// Decodes UTF-8, replacing each maximal invalid subsequence with one U+FFFD
// (the Unicode recommended practice, as Python's "replace" handler does).
std::string decode_utf8_lossy(ByteView bytes);

// The text-field rule: the bytes of the first `width` up to the first zero byte,
// decoded with `decode_utf8_lossy`. The caller guarantees `bytes.size() >= width`.
std::string read_text_field(ByteView bytes, std::size_t width);

// Reads N consecutive little-endian f32 values at `cursor` and advances it by 4 per value.
// The caller guarantees the bytes are there.
template <std::size_t N>
std::array<float, N> read_f32_array(ByteView bytes, std::size_t& cursor) {
  std::array<float, N> values{};
  for (auto& value : values) {
    value = read_f32_le(bytes.subspan(cursor, 4));
    cursor += 4;
  }
  return values;
}

}  // namespace tyrn::core
