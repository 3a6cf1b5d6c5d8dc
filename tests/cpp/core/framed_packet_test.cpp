/*
 * Tests the frame layer: the CRC-16/KERMIT routine, and FramedPacket building, serialising and
 * parsing frames laid out as a two-byte start word, a two-byte identifier, a four-byte payload
 * length, the payload and a two-byte CRC, with multi-byte fields little-endian. The CRC tests
 * compare the table-driven update against the standard check value and a bit-by-bit register, and
 * show that a computation can be resumed over split input. The parsing tests pin which error
 * from_bytes reports for each kind of damage, with the first failing check winning.
 */
#include "core/framed_packet.h"

#include <gtest/gtest.h>

#include <string_view>

#include "wire_bytes.h"

namespace tyrn::core {
namespace {

using testing::hex_bytes;

TEST(Crc16Kermit, MatchesTheCheckValueAndTableEntries) {
  constexpr std::string_view check = "123456789";
  const Bytes bytes(check.begin(), check.end());
  // 0x2189 is the standard CRC-16/KERMIT check value over the ASCII digits 1 to 9, starting from
  // 0.
  EXPECT_EQ(crc16_kermit_update(0, bytes), 0x2189);
  EXPECT_EQ(CRC16_KERMIT_TABLE[0], 0x0000);
  EXPECT_EQ(CRC16_KERMIT_TABLE[1], 0x1189);
  // Index 128 has only its top bit set, so seven shifts bring it down to 1 and the eighth applies
  // the polynomial once, leaving 0x8408.
  EXPECT_EQ(CRC16_KERMIT_TABLE[128], 0x8408);
}

TEST(Crc16Kermit, ContinuesAcrossSplitInput) {
  const Bytes bytes = hex_bytes("A5 5A 03 00 01 00 00 00 01");
  const std::uint16_t whole = crc16_kermit_update(0, bytes);
  // split runs from 0 to size inclusive, so an empty first part and an empty second part are both
  // covered; passing the first part's result as the start value must give the whole-input CRC.
  for (std::size_t split = 0; split <= bytes.size(); ++split) {
    const ByteView view(bytes);
    EXPECT_EQ(crc16_kermit_update(crc16_kermit_update(0, view.first(split)), view.subspan(split)),
              whole);
  }
}

TEST(Crc16Kermit, AgreesWithTheBitwiseDefinitionForEveryLengthAndAlignment) {
  // The register shifted one bit at a time, straight from the polynomial.
  const auto bitwise = [](ByteView bytes) {
    std::uint16_t crc = 0;
    for (const std::uint8_t byte : bytes) {
      crc ^= byte;
      // 0x8408 is the bit-reversed KERMIT polynomial, which fits a register that shifts right.
      for (int bit = 0; bit < 8; ++bit) crc = (crc & 1u) ? (crc >> 1) ^ 0x8408 : crc >> 1;
    }
    return crc;
  };
  Bytes bytes;
  // A fixed-seed linear congruential generator gives the same 200 pseudo-random bytes on every
  // run.
  std::uint32_t state = 12345;
  for (int i = 0; i < 200; ++i) {
    state = state * 1103515245u + 12345u;
    bytes.push_back(static_cast<std::uint8_t>(state >> 16));
  }
  // Start offsets 0 to 7 with lengths stepping by 7 from zero cover every alignment and many
  // lengths, including the empty view.
  for (std::size_t start = 0; start < 8; ++start) {
    for (std::size_t length = 0; start + length <= bytes.size(); length += 7) {
      const ByteView view = ByteView(bytes).subspan(start, length);
      ASSERT_EQ(crc16_kermit_update(0, view), bitwise(view)) << start << "+" << length;
    }
  }
}

TEST(ComputeCrc, OfAnEmptyPayloadCoversTheEightPrefixBytes) {
  // A frame with no payload is still checksummed over its start word, identifier and zero length
  // field, written out here as bytes.
  EXPECT_EQ(compute_crc(HEADER_COMMAND, 1, {}),
            crc16_kermit_update(0, hex_bytes("6B B6 01 00 00 00 00 00")));
}

struct WorkedFrame {
  std::uint16_t header;
  std::uint16_t identifier;
  const char* payload;
  const char* wire;
};

// Each entry pairs a header, identifier and hex payload with the full expected wire bytes; the
// empty payloads give ten-byte frames, the one-byte payload an eleven-byte frame.
constexpr WorkedFrame WORKED_FRAMES[] = {
    {HEADER_COMMAND, 1, "", "6B B6 01 00 00 00 00 00 DC 78"},
    {HEADER_COMMAND, 255, "", "6B B6 FF 00 00 00 00 00 DD 81"},
    {HEADER_RESPONSE, 3, "01", "A5 5A 03 00 01 00 00 00 01 0F EB"},
};

TEST(FramedPacket, BuildsTheWorkedFrames) {
  for (const auto& w : WORKED_FRAMES) {
    const FramedPacket frame = FramedPacket::make(w.header, w.identifier, hex_bytes(w.payload));
    EXPECT_EQ(frame.to_bytes(), hex_bytes(w.wire)) << w.wire;
  }
}

TEST(FramedPacket, ParsesTheWorkedFramesAndSerialisesThemBack) {
  for (const auto& w : WORKED_FRAMES) {
    const Bytes wire = hex_bytes(w.wire);
    const auto frame = FramedPacket::from_bytes(wire);
    ASSERT_TRUE(frame.has_value()) << w.wire;
    EXPECT_EQ(frame->header, w.header);
    EXPECT_EQ(frame->identifier, w.identifier);
    EXPECT_EQ(frame->payload, hex_bytes(w.payload));
    // The stored CRC is the last two wire bytes read little-endian.
    EXPECT_EQ(frame->crc, read_u16_le(ByteView(wire).last(2)));
    EXPECT_EQ(frame->to_bytes(), wire);
  }
}

TEST(FramedPacket, AcceptsEveryHeaderWhateverItsDirection) {
  // from_bytes only checks that the start word is a known header, whichever side sends it.
  for (const std::uint16_t header : {HEADER_COMMAND, HEADER_RESPONSE, HEADER_DATA, HEADER_MOCK}) {
    const Bytes wire = testing::frame_bytes(header, 7, hex_bytes("01 02 03"));
    const auto frame = FramedPacket::from_bytes(wire);
    ASSERT_TRUE(frame.has_value()) << header;
    EXPECT_EQ(frame->header, header);
    EXPECT_EQ(frame->to_bytes(), wire);
  }
}

TEST(FramedPacket, ToBytesWritesTheStoredChecksumWithoutRecomputing) {
  FramedPacket frame = FramedPacket::make(HEADER_COMMAND, 1, {});
  frame.crc = 0xBEEF;
  // 0xBEEF appears as EF BE because the CRC field is written little-endian.
  EXPECT_EQ(frame.to_bytes(), hex_bytes("6B B6 01 00 00 00 00 00 EF BE"));
}

TEST(FramedPacket, AppendToKeepsWhatIsAlreadyThere) {
  Bytes out = {0xAA};
  FramedPacket::make(HEADER_COMMAND, 1, {}).append_to(out);
  EXPECT_EQ(out, hex_bytes("AA 6B B6 01 00 00 00 00 00 DC 78"));
}

struct ParseFailure {
  const char* name;
  Bytes bytes;
  std::string debug_text;
};

TEST(FramedPacket, FromBytesReportsTheFirstFailedCheck) {
  const Bytes ack = hex_bytes("A5 5A 03 00 01 00 00 00 01 0F EB");
  Bytes zero_crc = ack;
  // Both CRC bytes zeroed; the expected 60175 below is 0xEB0F, the true CRC from the bytes 0F EB
  // read little-endian.
  zero_crc[9] = zero_crc[10] = 0;
  // Anything under ten bytes, the size of an empty-payload frame, is TooShort; the expected size
  // is ten plus the length field, so a length of 4 expects 14 against the 12 bytes given, and 4660
  // is the start word 34 12 read little-endian.
  const ParseFailure failures[] = {
      {"empty", {}, "TooShort"},
      {"nine bytes of a valid frame", Bytes(ack.begin(), ack.begin() + 9), "TooShort"},
      // The start word is judged before the absurd length.
      {"unknown start word", hex_bytes("34 12 03 00 FF FF FF FF 00 00"), "UnknownIdentifier(4660)"},
      {"one trailing byte", testing::concat({testing::frame_bytes(HEADER_DATA, 1, {1, 2}), {0}}),
       "LengthMismatch { expected: 12, got: 13 }"},
      {"length field too large", hex_bytes("5A A5 01 00 04 00 00 00 01 02 00 00"),
       "LengthMismatch { expected: 14, got: 12 }"},
      {"zeroed checksum", zero_crc, "BadCrc { expected: 60175, got: 0 }"},
  };
  for (const auto& f : failures) {
    const auto result = FramedPacket::from_bytes(f.bytes);
    ASSERT_FALSE(result.has_value()) << f.name;
    EXPECT_EQ(to_debug_string(result.error()), f.debug_text) << f.name;
  }
}

TEST(FrameError, DebugTextsNameTheVariantAndItsFields) {
  EXPECT_EQ(to_debug_string(TooShort{}), "TooShort");
  EXPECT_EQ(to_debug_string(UnknownIdentifier{4660}), "UnknownIdentifier(4660)");
  EXPECT_EQ(to_debug_string(LengthMismatch{14, 12}), "LengthMismatch { expected: 14, got: 12 }");
  EXPECT_EQ(to_debug_string(BadCrc{4660, 0}), "BadCrc { expected: 4660, got: 0 }");
}

// Flipping any single bit of a valid frame is caught by exactly the check that owns the byte.
TEST(FramedPacket, EverySingleBitFlipIsCaught) {
  // A 14-byte frame, ten bytes of framing around a four-byte payload, giving 112 single-bit flips.
  const Bytes valid = testing::frame_bytes(HEADER_RESPONSE, 0x0102, hex_bytes("10 20 30 40"));
  const std::uint16_t valid_crc = read_u16_le(ByteView(valid).last(2));
  for (std::size_t bit = 0; bit < valid.size() * 8; ++bit) {
    Bytes bytes = valid;
    const std::size_t offset = bit / 8;
    bytes[offset] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    const auto result = FramedPacket::from_bytes(bytes);
    ASSERT_FALSE(result.has_value()) << "bit " << bit;
    const FrameError& error = result.error();
    // Start word bytes fail as UnknownIdentifier and length bytes as LengthMismatch; identifier,
    // payload and CRC bytes all reach the CRC check.
    if (offset < 2) {
      EXPECT_TRUE(std::holds_alternative<UnknownIdentifier>(error)) << "bit " << bit;
    } else if (offset >= 4 && offset < 8) {
      EXPECT_TRUE(std::holds_alternative<LengthMismatch>(error)) << "bit " << bit;
    } else {
      const auto* bad = std::get_if<BadCrc>(&error);
      ASSERT_NE(bad, nullptr) << "bit " << bit;
      const ByteView view(bytes);
      EXPECT_EQ(bad->expected, crc16_kermit_update(0, view.first(view.size() - 2)));
      EXPECT_EQ(bad->got, read_u16_le(view.last(2)));
      // A flip before the CRC field leaves the stored value intact, so got stays the original CRC
      // while expected changes.
      if (offset < valid.size() - 2) EXPECT_EQ(bad->got, valid_crc);
    }
  }
}

}  // namespace
}  // namespace tyrn::core
