#include "core/utils.h"

#include <gtest/gtest.h>

#include "wire_bytes.h"

namespace tyrn::core {
namespace {

using testing::hex_bytes;

const std::string FFFD = "\xEF\xBF\xBD";

struct LossyCase {
  const char* bytes;
  std::string text;
};

TEST(DecodeUtf8Lossy, ReplacesEachMaximalInvalidSubsequenceOnce) {
  const LossyCase cases[] = {
      {"", ""},
      {"41 62 63", "Abc"},
      {"C3 A9 E2 82 AC F0 9F 98 80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"FF FE", FFFD + FFFD},
      {"E2 82", FFFD},                             // three-byte character cut after its second byte
      {"E2 82 41", FFFD + "A"},                    // the byte that breaks a sequence is read afresh
      {"F0 9F 98", FFFD},                          // four-byte character cut short
      {"80 BF", FFFD + FFFD},                      // lone continuation bytes
      {"C0 AF", FFFD + FFFD},                      // overlong lead bytes never start a sequence
      {"E0 80 80", FFFD + FFFD + FFFD},            // overlong three-byte form
      {"ED A0 80", FFFD + FFFD + FFFD},            // surrogate
      {"F4 90 80 80", FFFD + FFFD + FFFD + FFFD},  // beyond U+10FFFF
      {"F5 41", FFFD + "A"},
      {"C3", FFFD},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_utf8_lossy(hex_bytes(c.bytes)), c.text) << c.bytes;
  }
}

TEST(ReadTextField, StopsAtTheFirstZeroWithinTheWidth) {
  EXPECT_EQ(read_text_field(hex_bytes("31 2E 32 2E 33 00 00 00"), 8), "1.2.3");
  EXPECT_EQ(read_text_field(hex_bytes("31 00 32 33"), 4), "1");
  EXPECT_EQ(read_text_field(hex_bytes("00 41 41 41"), 4), "");
}

TEST(ReadTextField, KeepsAllWidthBytesWithoutAZeroAndNothingBeyond) {
  EXPECT_EQ(read_text_field(hex_bytes("41 42 43 44 45 46 47 48 49 4A"), 8), "ABCDEFGH");
}

TEST(ReadTextField, RepairsInvalidUtf8) {
  EXPECT_EQ(read_text_field(hex_bytes("FF FE 00 00"), 4), FFFD + FFFD);
  // A two-byte character cut by the width is one replacement.
  EXPECT_EQ(read_text_field(hex_bytes("41 C3 A9"), 2), "A" + FFFD);
}

TEST(ReadF32Array, ReadsConsecutiveValuesAndAdvancesTheCursor) {
  Bytes bytes;
  for (float value : {1.5f, -2.0f, 3.25f, 4.0f}) write_f32_le(bytes, value);
  std::size_t cursor = 4;
  EXPECT_EQ(read_f32_array<2>(bytes, cursor), (std::array<float, 2>{-2.0f, 3.25f}));
  EXPECT_EQ(cursor, 12u);
  EXPECT_EQ(read_f32_array<1>(bytes, cursor), (std::array<float, 1>{4.0f}));
  EXPECT_EQ(cursor, 16u);
}

}  // namespace
}  // namespace tyrn::core
