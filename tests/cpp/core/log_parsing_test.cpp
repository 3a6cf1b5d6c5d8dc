/*
 * Tests LogParser, which turns a raw log record area into mock frames. Each record is a type byte,
 * a 32-bit little-endian tick count and a body whose length depends on the type, and next_record
 * yields the framed record with the delay since the previous record. Bytes that start no known
 * record are skipped, a run of twenty-one zero bytes outside records ends the data for good, and a
 * record cut off by the end of the input is not emitted. Several tests feed the same bytes in
 * different chunk sizes to show the parser keeps its state across feeds.
 */
#include "core/log_parsing.h"

#include <gtest/gtest.h>

#include <vector>

#include "wire_bytes.h"

namespace tyrn::core {
namespace {

using testing::concat;
using testing::hex_bytes;

// Builds one record: the type byte, the timestamp as u32 little-endian, then body_size copies of
// fill.
Bytes record(char type, std::uint32_t timestamp, std::size_t body_size, std::uint8_t fill = 0x11) {
  Bytes out = {static_cast<std::uint8_t>(type)};
  write_u32_le(out, timestamp);
  out.insert(out.end(), body_size, fill);
  return out;
}

// 'A' and 'B' records both have six-byte bodies.
Bytes a(std::uint32_t timestamp) {
  return record('A', timestamp, 6);
}
Bytes b(std::uint32_t timestamp) {
  return record('B', timestamp, 6);
}
Bytes zeros(std::size_t count) {
  return Bytes(count, 0);
}

struct Emitted {
  Bytes wire;
  double delay;
  bool operator==(const Emitted&) const = default;
};

// Serialises each frame so that records compare by their exact wire bytes.
std::vector<Emitted> drain(LogParser& parser) {
  std::vector<Emitted> out;
  while (auto next = parser.next_record()) out.push_back({next->frame.to_bytes(), next->delay});
  return out;
}

std::vector<Emitted> parse_in_chunks(ByteView bytes, std::size_t chunk) {
  LogParser parser;
  for (std::size_t offset = 0; offset < bytes.size(); offset += chunk) {
    parser.feed(bytes.subspan(offset, std::min(chunk, bytes.size() - offset)));
  }
  return drain(parser);
}

std::vector<double> delays(const std::vector<Emitted>& records) {
  std::vector<double> out;
  for (const auto& r : records) out.push_back(r.delay);
  return out;
}

TEST(LogParser, BuildsTheMockFrameOfARecord) {
  LogParser parser;
  // 4D is the type 'M' with timestamp 1 and a seven-byte body; the expected frame has identifier
  // 'M' and an eleven-byte payload of timestamp plus body.
  parser.feed(hex_bytes("4D 01 00 00 00 01 02 03 04 05 06 07"));
  EXPECT_EQ(
      drain(parser),
      (std::vector<Emitted>{
          {hex_bytes("B6 6B 4D 00 0B 00 00 00 01 00 00 00 01 02 03 04 05 06 07 B1 18"), 0.0}}));
}

TEST(LogParser, FramesEveryRecordTypeWithItsBodyLength) {
  LogParser parser;
  parser.feed(concat({a(1), b(2), record('I', 3, 15), record('M', 4, 7)}));
  std::vector<std::pair<std::uint16_t, std::size_t>> kinds;
  while (auto next = parser.next_record()) {
    EXPECT_EQ(next->frame.header, HEADER_MOCK);
    kinds.emplace_back(next->frame.identifier, next->frame.payload.size());
  }
  // Each payload is the four timestamp bytes plus the body: 6 for 'A' and 'B', 15 for 'I', 7 for
  // 'M'.
  EXPECT_EQ(kinds, (std::vector<std::pair<std::uint16_t, std::size_t>>{
                       {'A', 10}, {'B', 10}, {'I', 19}, {'M', 11}}));
}

TEST(LogParser, DelaysAreTicksSinceThePreviousRecord) {
  LogParser parser;
  // At 168,000,000 ticks per second, a gap of 168,000,000 ticks is 1.0 s and one of 84,000,000 is
  // 0.5 s; the first record's delay is 0.
  parser.feed(concat({a(5000), b(5000 + 168'000'000), a(5000 + 168'000'000 + 84'000'000)}));
  EXPECT_EQ(delays(drain(parser)), (std::vector<double>{0.0, 1.0, 0.5}));
}

TEST(LogParser, DelayCountsForwardAcrossTheTickCounterWrap) {
  LogParser parser;
  // 4294967280 is 16 short of 2^32, so the counter wraps and reaches 16 after 32 ticks.
  parser.feed(concat({a(4294967280u), b(16)}));
  EXPECT_EQ(delays(drain(parser)), (std::vector<double>{0.0, 32.0 / 168'000'000.0}));
}

TEST(LogParser, StrayBytesAreSkippedWithoutChangingDelays) {
  LogParser parser;
  parser.feed(concat({a(0), {0xFF, 'Z', 0x7F}, b(168'000'000)}));
  const auto records = drain(parser);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(delays(records), (std::vector<double>{0.0, 1.0}));
}

TEST(LogParser, TwentyZerosArePaddingAndTheTwentyFirstEndsTheData) {
  LogParser padded;
  // Twenty zeros between records are skipped as padding.
  padded.feed(concat({a(0), zeros(20), b(1)}));
  EXPECT_EQ(drain(padded).size(), 2u);
  EXPECT_FALSE(padded.finished());

  LogParser ended;
  // The twenty-first zero ends the data, so b(1) is dropped and later feeds yield nothing.
  ended.feed(concat({a(0), zeros(21), b(1)}));
  EXPECT_EQ(drain(ended).size(), 1u);
  EXPECT_TRUE(ended.finished());
  ended.feed(b(2));
  EXPECT_TRUE(drain(ended).empty());
}

TEST(LogParser, TheZeroRunCarriesAcrossChunks) {
  LogParser ended;
  ended.feed(concat({a(0), zeros(10)}));
  // Ten zeros in one feed and eleven in the next add up to twenty-one.
  ended.feed(zeros(11));
  EXPECT_TRUE(ended.finished());

  LogParser padded;
  padded.feed(concat({a(0), zeros(10)}));
  padded.feed(concat({zeros(10), b(1)}));
  EXPECT_FALSE(padded.finished());
  EXPECT_EQ(drain(padded).size(), 2u);
}

TEST(LogParser, ZerosInsideARecordOrBrokenByAnyByteDoNotAddToTheRun) {
  LogParser parser;
  parser.feed(
      concat({record('I', 0, 15, 0x00), zeros(20), a(1), zeros(15), {0xFF}, zeros(15), b(2)}));
  EXPECT_FALSE(parser.finished());
  EXPECT_EQ(drain(parser).size(), 3u);
}

TEST(LogParser, NeverEmitsARecordCutOffAtTheEnd) {
  const Bytes whole = concat({a(0), b(1)});
  LogParser parser;
  // The last byte of b(1) is withheld, so only a(0) is complete.
  parser.feed(ByteView(whole).first(whole.size() - 1));
  EXPECT_EQ(drain(parser).size(), 1u);
}

// A record area exercising every rule, fed in chunks of different sizes.
TEST(LogParser, ChunkSizeDoesNotChangeTheResult) {
  Bytes area;
  for (std::uint32_t i = 0; i < 300; ++i) {
    const std::uint32_t ticks = 4294000000u + i * 3'000'017u;  // wraps partway through
    // Cycles through the four types with their body lengths, then a zero run of 0 to 20 bytes,
    // never long enough to end the data, and every fifth record a two-byte stray.
    area = concat({area,
                   record("ABIM"[i % 4], ticks,
                          i % 4 == 2   ? 15
                          : i % 4 == 3 ? 7
                                       : 6,
                          static_cast<std::uint8_t>(i)),
                   zeros(i % 21), i % 5 == 0 ? Bytes{0xFF, 0x17} : Bytes{}});
  }
  // The 21 zeros end the data, so the a(1) and the short 'I' record after them never appear,
  // leaving exactly 300.
  area = concat({area, zeros(21), a(1), record('I', 2, 3)});

  const auto whole = parse_in_chunks(area, area.size());
  ASSERT_EQ(whole.size(), 300u);
  for (const std::size_t chunk : {1, 7, 8192}) {
    EXPECT_EQ(parse_in_chunks(area, chunk), whole) << chunk;
  }
}

}  // namespace
}  // namespace tyrn::core
