/*
 * Tests StreamParser, which takes raw bytes through feed in reads of any size, finds frames by
 * their start word and CRC, and queues decoded telemetry for next_packet and decoded responses for
 * next_response. The fixture drains both queues after each feed, so each test sees what a read
 * produced. buffered_bytes shows how much input the parser still holds for a frame that may
 * complete later. The cases cover garbage between frames, frames split across reads, false starts
 * inside corrupt or undecodable frames, and the rule that the first data packet fixes the
 * orientation used for the rest of the stream.
 */
#include "core/data_parser.h"

#include <gtest/gtest.h>

#include <vector>

#include "wire_bytes.h"

namespace tyrn::core {
namespace {

using testing::concat;
using testing::data_frame;
using testing::frame_bytes;
using testing::hex_bytes;

// Builds a response frame whose one-byte payload is the success flag; the identifier picks the
// acknowledgement kind, e.g. 3 decodes as SetDeviceConfigAck and 255 as CancelAck.
Bytes ack_frame(std::uint16_t identifier, std::uint8_t success = 1) {
  return frame_bytes(HEADER_RESPONSE, identifier, {success});
}

// Bytes that form no valid frame; tests put them around frames and expect nothing from them, and
// when they end the input exactly one byte stays buffered.
const Bytes GARBAGE = hex_bytes("00 11 5A 22 A5 33 FF B6 6B");

class StreamParserTest : public ::testing::Test {
 protected:
  // Feeds `bytes` and returns the timestamps of the packets that came out.
  std::vector<double> feed(ByteView bytes) {
    parser_.feed(bytes);
    std::vector<double> timestamps;
    while (auto packet = parser_.next_packet()) timestamps.push_back(packet->timestamp_seconds);
    return timestamps;
  }

  // Drains every queued response, in the order the parser queued them.
  std::vector<Response> responses() {
    std::vector<Response> out;
    while (auto response = parser_.next_response()) out.push_back(std::move(*response));
    return out;
  }

  std::vector<ResponseKind> response_kinds() {
    std::vector<ResponseKind> kinds;
    for (const Response& response : responses()) kinds.push_back(kind_of(response));
    return kinds;
  }

  StreamParser parser_;
};

using Timestamps = std::vector<double>;
using Kinds = std::vector<ResponseKind>;

TEST_F(StreamParserTest, DeliversTwoFramesFromOneReadInWireOrder) {
  // Both frames arrive in one read; they come out in wire order and nothing is left buffered.
  EXPECT_EQ(feed(concat({data_frame(1), data_frame(2)})), (Timestamps{1, 2}));
  EXPECT_EQ(parser_.buffered_bytes(), 0u);
}

TEST_F(StreamParserTest, DeliversAFrameSplitAcrossReadsAfterTheSecondRead) {
  const Bytes frame = data_frame(7);
  // Every cut point from 1 to size - 1 is tried, each with a fresh parser so a leftover from one
  // cut cannot affect the next; the whole first part stays buffered and no packet appears until
  // the rest arrives.
  for (std::size_t split = 1; split < frame.size(); ++split) {
    StreamParser parser;
    parser.feed(ByteView(frame).first(split));
    EXPECT_FALSE(parser.next_packet().has_value()) << split;
    EXPECT_EQ(parser.buffered_bytes(), split);
    parser.feed(ByteView(frame).subspan(split));
    const auto packet = parser.next_packet();
    ASSERT_TRUE(packet.has_value()) << split;
    EXPECT_EQ(packet->timestamp_seconds, 7);
    EXPECT_EQ(parser.buffered_bytes(), 0u);
  }
}

TEST_F(StreamParserTest, SkipsGarbageBeforeBetweenAndAfterFrames) {
  EXPECT_EQ(feed(concat(
                {GARBAGE, data_frame(1), GARBAGE, ack_frame(3), GARBAGE, data_frame(2), GARBAGE})),
            (Timestamps{1, 2}));
  // The acknowledgement between the data frames lands in the response queue, not among the
  // packets.
  EXPECT_EQ(response_kinds(), (Kinds{ResponseKind::SetDeviceConfigAck}));
  // After the trailing GARBAGE one byte is held back as a possible first byte of a start word.
  EXPECT_EQ(parser_.buffered_bytes(), 1u);
}

TEST_F(StreamParserTest, KeepsAStrayStartByteToCompleteAStartWordWithTheNextRead) {
  const Bytes data = data_frame(5);
  // GARBAGE followed by the first byte of a data frame: the garbage is dropped but that byte is
  // kept, so the rest of the frame in the next read still completes the start word.
  EXPECT_TRUE(feed(concat({GARBAGE, {data[0]}})).empty());
  EXPECT_EQ(parser_.buffered_bytes(), 1u);
  EXPECT_EQ(feed(ByteView(data).subspan(1)), (Timestamps{5}));

  // The same split right after the first byte, this time for a response frame.
  const Bytes ack = ack_frame(255);
  feed(concat({GARBAGE, {ack[0]}}));
  feed(ByteView(ack).subspan(1));
  EXPECT_EQ(response_kinds(), (Kinds{ResponseKind::CancelAck}));
}

TEST_F(StreamParserTest, KeepsAnIncompleteCandidateAndDropsTheGarbageBeforeIt) {
  const Bytes frame = data_frame(3);
  // The first 20 bytes of a frame are a candidate that may still complete, so only they stay
  // buffered once the garbage before them is discarded.
  EXPECT_TRUE(feed(concat({GARBAGE, Bytes(frame.begin(), frame.begin() + 20)})).empty());
  EXPECT_EQ(parser_.buffered_bytes(), 20u);
  EXPECT_EQ(feed(ByteView(frame).subspan(20)), (Timestamps{3}));
}

TEST_F(StreamParserTest, FindsAValidFrameStartingInsideAFrameWithABadChecksum) {
  // The outer data frame's payload is two bytes and then a whole data frame; flipping bits in the
  // last CRC byte breaks the outer frame, and the parser must rescan from inside it to reach the
  // inner frame with timestamp 9.
  Bytes corrupt = frame_bytes(HEADER_DATA, 0, concat({hex_bytes("01 02"), data_frame(9)}));
  corrupt.back() ^= 0xFF;
  EXPECT_EQ(feed(corrupt), (Timestamps{9}));
}

TEST_F(StreamParserTest, DropsAnUnknownResponseAndResumesOneByteAfterItsStart) {
  // Identifiers 0 and 9 have no response layout. The outer payload holds an ack with identifier 5,
  // so getting a MockAck shows the parser resumes one byte past the rejected start rather than
  // skipping the whole frame.
  for (const std::uint16_t identifier : {0, 9}) {
    StreamParser parser;
    parser.feed(concat({frame_bytes(HEADER_RESPONSE, identifier, ack_frame(5)), data_frame(4)}));
    const auto response = parser.next_response();
    ASSERT_TRUE(response.has_value()) << identifier;
    EXPECT_EQ(kind_of(*response), ResponseKind::MockAck);
    EXPECT_FALSE(parser.next_response().has_value());
    ASSERT_TRUE(parser.next_packet().has_value()) << identifier;
  }
}

TEST_F(StreamParserTest, TreatsHostStartWordsAsGarbage) {
  // Command and mock frames carry zero-filled payloads; both must be passed over without yielding
  // a packet or a response.
  const Bytes command = frame_bytes(HEADER_COMMAND, 3, Bytes(35, 0));
  const Bytes mock = frame_bytes(HEADER_MOCK, 'A', Bytes(10, 0));
  EXPECT_EQ(feed(concat({command, mock, data_frame(6)})), (Timestamps{6}));
  EXPECT_TRUE(responses().empty());
}

TEST_F(StreamParserTest, RejectsALengthBeyondTheBoundAtOnce) {
  // Start word and identifier 0; write_u32_le then appends a length one past MAX_INCOMING_PAYLOAD.
  Bytes oversize = hex_bytes("5A A5 00 00");
  write_u32_le(oversize, MAX_INCOMING_PAYLOAD + 1);
  // The real frame right behind the false start is not held up.
  EXPECT_EQ(feed(concat({oversize, data_frame(8)})), (Timestamps{8}));
  // The false start is dropped as soon as its length field is read, so nothing is held back
  // waiting for a payload that would never be accepted.
  EXPECT_EQ(parser_.buffered_bytes(), 0u);
}

TEST_F(StreamParserTest, AcceptsAFrameOfTheLargestPayload) {
  // The data layout with timestamp 11, padded with 0xEE up to the largest accepted payload; the
  // filler past the layout is ignored when decoding.
  Bytes payload = encode_data_payload(DataPacketValues{.timestamp_seconds = 11});
  payload.resize(MAX_INCOMING_PAYLOAD, 0xEE);
  const Bytes frame = frame_bytes(HEADER_DATA, 0, payload);
  // With one byte missing the frame is still pending rather than rejected, which shows the length
  // bound is inclusive.
  EXPECT_TRUE(feed(ByteView(frame).first(frame.size() - 1)).empty());
  EXPECT_EQ(feed(ByteView(frame).last(1)), (Timestamps{11}));
}

TEST_F(StreamParserTest, DiscardsAShortDataFrameWhole) {
  // A valid response sits inside the short payload; discarding the frame whole skips it too.
  Bytes payload = concat({Bytes(10, 0), ack_frame(3)});
  // One byte short of the data layout, so the frame passes its CRC but cannot be decoded.
  payload.resize(DATA_PAYLOAD_SIZE - 1, 0);
  EXPECT_EQ(feed(concat({frame_bytes(HEADER_DATA, 0, payload), data_frame(2)})), (Timestamps{2}));
  EXPECT_TRUE(responses().empty());
  EXPECT_EQ(parser_.buffered_bytes(), 0u);
}

TEST_F(StreamParserTest, DiscardsResponsesShorterThanTheirLayout) {
  // Identifiers 1, 2 and 8 with layout sizes 16, 35 and 144; each payload is one byte short, so no
  // response comes from it and only the following ack with identifier 7 is decoded.
  for (const auto& [identifier, size] :
       {std::pair<std::uint16_t, std::size_t>{1, 16}, {2, 35}, {8, 144}}) {
    StreamParser parser;
    parser.feed(concat({frame_bytes(HEADER_RESPONSE, identifier, Bytes(size - 1, 1)), ack_frame(7),
                        data_frame(1)}));
    const auto response = parser.next_response();
    ASSERT_TRUE(response.has_value()) << identifier;
    EXPECT_EQ(kind_of(*response), ResponseKind::SetImuCalibrationAck) << identifier;
    EXPECT_FALSE(parser.next_response().has_value()) << identifier;
    EXPECT_TRUE(parser.next_packet().has_value()) << identifier;
    EXPECT_EQ(parser.buffered_bytes(), 0u);
  }
}

TEST_F(StreamParserTest, KeepsTelemetryAndResponsesEachInWireOrder) {
  // A DeviceInfo payload: an 8-byte id of 42 and an 8-byte version field holding "v2" padded with
  // zeros, 16 bytes in all.
  Bytes info_payload;
  write_u64_le(info_payload, 42);
  info_payload.insert(info_payload.end(), {'v', '2', 0, 0, 0, 0, 0, 0});
  EXPECT_EQ(
      feed(concat({data_frame(1), ack_frame(3), data_frame(2),
                   frame_bytes(HEADER_RESPONSE, 1, info_payload), data_frame(3), ack_frame(5, 0)})),
      (Timestamps{1, 2, 3}));
  // ack_frame(5, 0) decodes as a MockAck with success false; the three responses keep their wire
  // order although data frames sit between them.
  const std::vector<Response> decoded = responses();
  ASSERT_EQ(decoded.size(), 3u);
  EXPECT_TRUE(std::get<SetDeviceConfigAck>(decoded[0]).success);
  EXPECT_EQ(std::get<DeviceInfo>(decoded[1]).id, 42u);
  EXPECT_EQ(std::get<DeviceInfo>(decoded[1]).firmware_version, "v2");
  EXPECT_FALSE(std::get<MockAck>(decoded[2]).success);
}

TEST_F(StreamParserTest, DetectsTheUpAxisOnceForTheWholeStream) {
  parser_.feed(concat({data_frame(1, -1.0f), data_frame(2, 1.0f)}));
  // The state is already set at feed time, before any packet is taken, from the first packet only.
  EXPECT_EQ(parser_.orientation(), OrientationState::MinusZ);
  ASSERT_TRUE(parser_.next_packet().has_value());
  const auto second = parser_.next_packet();
  ASSERT_TRUE(second.has_value());
  // The second packet is measured against the MinusZ axis fixed by the first and so reads about
  // 180 degrees of tilt.
  EXPECT_NEAR(second->est_tilt_angle_degrees, 180.0f, 1e-3f);
}

// Whatever the read boundaries, the same frames come out.
TEST(StreamParser, ResultsDoNotDependOnReadBoundaries) {
  Bytes corrupt = data_frame(100);
  // One flipped payload bit leaves this frame with a bad CRC.
  corrupt[30] ^= 0x01;
  // A header with identifier 1 and a length of 65535 that must not hold up the frames behind it.
  Bytes oversize = hex_bytes("A5 5A 01 00 FF FF 00 00");
  const Bytes stream = concat({GARBAGE,
                               data_frame(1),
                               corrupt,
                               ack_frame(3),
                               oversize,
                               data_frame(2),
                               frame_bytes(HEADER_RESPONSE, 9, ack_frame(6)),
                               GARBAGE,
                               frame_bytes(HEADER_DATA, 0, Bytes(20)),
                               data_frame(3),
                               ack_frame(255, 0),
                               {0x5A}});

  // Feeds the stream in pieces of chunk bytes, the last piece shorter when the size does not
  // divide, then drains both queues.
  const auto run = [&stream](std::size_t chunk) {
    StreamParser parser;
    for (std::size_t offset = 0; offset < stream.size(); offset += chunk) {
      parser.feed(ByteView(stream).subspan(offset, std::min(chunk, stream.size() - offset)));
    }
    std::pair<Timestamps, Kinds> out;
    while (auto packet = parser.next_packet()) out.first.push_back(packet->timestamp_seconds);
    while (auto response = parser.next_response()) out.second.push_back(kind_of(*response));
    // One byte at the end of the stream is left buffered whatever the chunking.
    EXPECT_EQ(parser.buffered_bytes(), 1u) << chunk;
    return out;
  };

  const auto whole = run(stream.size());
  EXPECT_EQ(whole.first, (Timestamps{1, 2, 3}));
  // The ack with identifier 6 comes from inside the frame with unknown identifier 9; the short
  // data frame yields nothing.
  EXPECT_EQ(whole.second,
            (Kinds{ResponseKind::SetDeviceConfigAck, ResponseKind::SetMagnetometerCalibrationAck,
                   ResponseKind::CancelAck}));
  // Chunk sizes from single bytes up to large reads must all give the same packets, responses and
  // leftover.
  for (const std::size_t chunk : {1, 2, 3, 7, 64, 1024}) EXPECT_EQ(run(chunk), whole) << chunk;
}

}  // namespace
}  // namespace tyrn::core
