/*
 * Builds, parses and serializes framed packets, and computes their CRC-16/KERMIT checksum. make
 * gets its checksum from compute_crc, which feeds the same little-endian prefix bytes that
 * append_prefix later writes. So the stored crc equals what from_bytes recomputes over the wire
 * bytes. from_bytes checks size, start word, length and checksum in that order, then copies the
 * payload out. The lookup tables are built at compile time and only read afterwards.
 */
#include "core/framed_packet.h"

#include <type_traits>

namespace tyrn::core {

namespace {

// 0x1021 bit-reversed: the register shifts right because KERMIT reflects its input.
constexpr std::uint16_t KERMIT_POLYNOMIAL_REFLECTED = 0x8408;

// Each entry runs eight shift-and-xor steps on its index. For example, index 128 shifts out seven
// zero bits and then a one, which leaves exactly the polynomial, as the static_assert below
// checks.
constexpr std::array<std::uint16_t, 256> build_crc16_kermit_table() {
  std::array<std::uint16_t, 256> table{};
  for (std::uint16_t index = 0; index < table.size(); ++index) {
    std::uint16_t crc = index;
    for (int bit = 0; bit < 8; ++bit) {
      const bool carry = (crc & 1u) != 0;
      crc = static_cast<std::uint16_t>(crc >> 1);
      if (carry) crc ^= KERMIT_POLYNOMIAL_REFLECTED;
    }
    table[index] = crc;
  }
  return table;
}

// Slicing by eight: entry [k][i] is the register after byte i is followed by k zero
// bytes, so eight input bytes take eight lookups and no dependency chain between them.
constexpr std::array<std::array<std::uint16_t, 256>, 8> build_sliced_tables(
    const std::array<std::uint16_t, 256>& base) {
  std::array<std::array<std::uint16_t, 256>, 8> tables{};
  tables[0] = base;
  for (std::size_t k = 1; k < tables.size(); ++k) {
    for (std::size_t i = 0; i < 256; ++i) {
      const std::uint16_t previous = tables[k - 1][i];
      // Moving an entry past one more zero byte is one ordinary table step: its low byte selects
      // from the base table and its high byte shifts down.
      tables[k][i] = static_cast<std::uint16_t>((previous >> 8) ^ base[previous & 0xFFu]);
    }
  }
  return tables;
}

std::uint16_t crc_step(std::uint16_t crc, std::uint8_t byte) {
  // Folds the byte into the register's low byte, looks that up, and shifts the high byte down. It
  // serves the fixed prefix and tails shorter than eight bytes.
  return static_cast<std::uint16_t>((crc >> 8) ^ CRC16_KERMIT_TABLE[(crc ^ byte) & 0xFFu]);
}

void append_prefix(Bytes& out, std::uint16_t header, std::uint16_t identifier,
                   std::size_t payload_size) {
  write_u16_le(out, header);
  write_u16_le(out, identifier);
  write_u32_le(out, static_cast<std::uint32_t>(payload_size));
}

bool is_known_header(std::uint16_t word) {
  return word == HEADER_COMMAND || word == HEADER_RESPONSE || word == HEADER_DATA ||
         word == HEADER_MOCK;
}

}  // namespace

constexpr std::array<std::uint16_t, 256> CRC16_KERMIT_TABLE = build_crc16_kermit_table();
static_assert(CRC16_KERMIT_TABLE[1] == 0x1189);
static_assert(CRC16_KERMIT_TABLE[128] == 0x8408);

std::uint16_t crc16_kermit_update(std::uint16_t crc, ByteView bytes) {
  static constexpr auto T = build_sliced_tables(build_crc16_kermit_table());
  const std::uint8_t* p = bytes.data();
  std::size_t left = bytes.size();
  for (; left >= 8; p += 8, left -= 8) {
    // A 16-bit register overlaps only the first two of the eight bytes: its low byte joins p[0]
    // and its high byte joins p[1]. The other six bytes go straight into the table for their
    // distance from the end.
    crc = static_cast<std::uint16_t>(T[7][(p[0] ^ crc) & 0xFFu] ^
                                     T[6][(p[1] ^ (crc >> 8)) & 0xFFu] ^ T[5][p[2]] ^ T[4][p[3]] ^
                                     T[3][p[4]] ^ T[2][p[5]] ^ T[1][p[6]] ^ T[0][p[7]]);
  }
  for (; left > 0; ++p, --left) crc = crc_step(crc, *p);
  return crc;
}

// Feeds the header, the identifier and the four length bytes low byte first, in the order
// append_prefix writes them. The result therefore equals crc16_kermit_update from 0 over the
// serialized frame without its checksum.
std::uint16_t compute_crc(std::uint16_t header, std::uint16_t identifier, ByteView payload) {
  std::uint16_t crc = 0;
  crc = crc_step(crc, static_cast<std::uint8_t>(header));
  crc = crc_step(crc, static_cast<std::uint8_t>(header >> 8));
  crc = crc_step(crc, static_cast<std::uint8_t>(identifier));
  crc = crc_step(crc, static_cast<std::uint8_t>(identifier >> 8));
  const auto length = static_cast<std::uint32_t>(payload.size());
  for (int shift = 0; shift < 32; shift += 8) {
    crc = crc_step(crc, static_cast<std::uint8_t>(length >> shift));
  }
  return crc16_kermit_update(crc, payload);
}

std::string to_debug_string(const FrameError& error) {
  return std::visit(
      [](const auto& value) -> std::string {
        using Kind = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<Kind, TooShort>) {
          return "TooShort";
        } else if constexpr (std::is_same_v<Kind, UnknownIdentifier>) {
          return "UnknownIdentifier(" + std::to_string(value.value) + ")";
        } else if constexpr (std::is_same_v<Kind, LengthMismatch>) {
          return "LengthMismatch { expected: " + std::to_string(value.expected) +
                 ", got: " + std::to_string(value.got) + " }";
        } else {
          return "BadCrc { expected: " + std::to_string(value.expected) +
                 ", got: " + std::to_string(value.got) + " }";
        }
      },
      error);
}

FramedPacket FramedPacket::make(std::uint16_t header, std::uint16_t identifier, Bytes payload) {
  const std::uint16_t crc = compute_crc(header, identifier, payload);
  return FramedPacket{std::move(payload), header, identifier, crc};
}

std::expected<FramedPacket, FrameError> FramedPacket::from_bytes(ByteView bytes) {
  // Fewer than 10 bytes cannot hold even an empty frame, and every read below relies on the 8
  // prefix bytes being there.
  if (bytes.size() < FRAME_OVERHEAD) return std::unexpected(FrameError{TooShort{}});
  const std::uint16_t header = read_u16_le(bytes);
  if (!is_known_header(header)) return std::unexpected(FrameError{UnknownIdentifier{header}});
  // For example, a length field of 4 expects 14 bytes, so 12 offered gives LengthMismatch {
  // expected: 14, got: 12 }.
  const std::size_t expected_size = std::size_t{read_u32_le(bytes.subspan(4))} + FRAME_OVERHEAD;
  if (bytes.size() != expected_size) {
    return std::unexpected(FrameError{LengthMismatch{expected_size, bytes.size()}});
  }
  const std::size_t crc_offset = bytes.size() - 2;
  // Covers the prefix and payload, everything but the two trailing checksum bytes. The identifier
  // is only checksummed, never validated.
  const std::uint16_t computed = crc16_kermit_update(0, bytes.first(crc_offset));
  const std::uint16_t received = read_u16_le(bytes.subspan(crc_offset));
  if (computed != received) return std::unexpected(FrameError{BadCrc{computed, received}});
  const ByteView payload = bytes.subspan(FRAME_PREFIX_SIZE, crc_offset - FRAME_PREFIX_SIZE);
  return FramedPacket{Bytes(payload.begin(), payload.end()), header, read_u16_le(bytes.subspan(2)),
                      received};
}

Bytes FramedPacket::to_bytes() const {
  Bytes out;
  out.reserve(payload.size() + FRAME_OVERHEAD);
  append_to(out);
  return out;
}

void FramedPacket::append_to(Bytes& out) const {
  append_prefix(out, header, identifier, payload.size());
  out.insert(out.end(), payload.begin(), payload.end());
  write_u16_le(out, crc);
}

}  // namespace tyrn::core
