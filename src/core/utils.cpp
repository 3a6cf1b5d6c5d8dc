#include "core/utils.h"

#include <algorithm>

namespace tyrn::core {

namespace {

constexpr std::string_view REPLACEMENT_CHARACTER = "\xEF\xBF\xBD";

struct LeadByte {
  std::size_t continuations;  // 0 when the byte cannot start a sequence
  std::uint8_t second_low;    // the second byte's range narrows for E0, ED, F0 and F4
  std::uint8_t second_high;   // so overlong forms and surrogates are rejected early
};

constexpr LeadByte classify_lead(std::uint8_t byte) {
  if (byte >= 0xC2 && byte <= 0xDF) return {1, 0x80, 0xBF};
  if (byte == 0xE0) return {2, 0xA0, 0xBF};
  if (byte == 0xED) return {2, 0x80, 0x9F};
  if (byte >= 0xE1 && byte <= 0xEF) return {2, 0x80, 0xBF};
  if (byte == 0xF0) return {3, 0x90, 0xBF};
  if (byte >= 0xF1 && byte <= 0xF3) return {3, 0x80, 0xBF};
  if (byte == 0xF4) return {3, 0x80, 0x8F};
  return {0, 0, 0};
}

}  // namespace

std::string decode_utf8_lossy(ByteView bytes) {
  std::string text;
  text.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const std::uint8_t lead = bytes[i];
    if (lead < 0x80) {
      text.push_back(static_cast<char>(lead));
      ++i;
      continue;
    }
    const LeadByte kind = classify_lead(lead);
    // Walk the continuation bytes as far as they are valid; a sequence that stops early
    // is one maximal invalid subsequence and becomes a single replacement character,
    // and the byte that broke it is examined afresh.
    std::size_t end = i + 1;
    std::size_t valid = 0;
    while (valid < kind.continuations && end < bytes.size()) {
      const std::uint8_t low = valid == 0 ? kind.second_low : std::uint8_t{0x80};
      const std::uint8_t high = valid == 0 ? kind.second_high : std::uint8_t{0xBF};
      if (bytes[end] < low || bytes[end] > high) break;
      ++valid;
      ++end;
    }
    if (kind.continuations != 0 && valid == kind.continuations) {
      text.append(reinterpret_cast<const char*>(bytes.data() + i), end - i);
    } else {
      text.append(REPLACEMENT_CHARACTER);
    }
    i = end;
  }
  return text;
}

std::string read_text_field(ByteView bytes, std::size_t width) {
  const ByteView field = bytes.first(std::min(width, bytes.size()));
  const auto zero = std::find(field.begin(), field.end(), std::uint8_t{0});
  return decode_utf8_lossy(field.first(static_cast<std::size_t>(zero - field.begin())));
}

}  // namespace tyrn::core
