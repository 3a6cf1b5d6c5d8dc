// Feeds arbitrary bytes to the stream scanner in pieces whose sizes come from the input, and
// checks that the pieces give exactly what the whole stream gives in one read, and that the
// scanner never keeps more than one incomplete frame.
#include <cstring>
#include <type_traits>

#include "core/data_parser.h"
#include "fuzz_input.h"

using namespace tyrn;

namespace {

// Makes the checksum of every candidate that fits in the stream valid, so the fuzzer reaches
// the decoders without guessing checksums. Later repairs may break earlier ones; that is fine.
void repair_checksums(std::span<std::uint8_t> stream) {
  for (std::size_t i = 0; i + core::FRAME_OVERHEAD <= stream.size(); ++i) {
    const core::ByteView at = stream.subspan(i);
    const std::uint16_t header = core::read_u16_le(at);
    if (header != core::HEADER_DATA && header != core::HEADER_RESPONSE) continue;
    const std::size_t length = core::read_u32_le(at.subspan(4));
    if (length > at.size() - core::FRAME_OVERHEAD) continue;
    const std::uint16_t crc =
        core::crc16_kermit_update(0, at.first(core::FRAME_PREFIX_SIZE + length));
    stream[i + core::FRAME_PREFIX_SIZE + length] = static_cast<std::uint8_t>(crc);
    stream[i + core::FRAME_PREFIX_SIZE + length + 1] = static_cast<std::uint8_t>(crc >> 8);
  }
}

// Whether two responses hold the same fields; floats compare by their bits, so a NaN matches
// itself and -0 does not match 0.
bool same_response(const core::Response& a, const core::Response& b) {
  if (a.index() != b.index()) return false;
  return std::visit(
      [&b](const auto& x) {
        using Kind = std::decay_t<decltype(x)>;
        const Kind& y = std::get<Kind>(b);
        if constexpr (std::is_same_v<Kind, core::DeviceInfo>) {
          return x.id == y.id && x.firmware_version == y.firmware_version;
        } else if constexpr (std::is_same_v<Kind, core::DeviceConfig>) {
          return x.name == y.name && x.frequency == y.frequency && x.protocol == y.protocol;
        } else if constexpr (std::is_same_v<Kind, core::CalibrationValues>) {
          static_assert(sizeof(Kind) == 36 * sizeof(float), "calibration values compare bytewise");
          return std::memcmp(&x, &y, sizeof(Kind)) == 0;
        } else if constexpr (std::is_same_v<Kind, core::ResponseError>) {
          return x.text == y.text;
        } else {
          return x.success == y.success;
        }
      },
      a);
}

static_assert(sizeof(core::TYRNDataPacket) == sizeof(double) + 22 * sizeof(float),
              "packets compare bytewise");

bool same_packet(const core::TYRNDataPacket& a, const core::TYRNDataPacket& b) {
  return std::memcmp(&a, &b, sizeof a) == 0;
}

// After a read the scanner keeps nothing, the last byte (it may be half a start word), or one
// incomplete frame: a start word followed by fewer bytes than the frame it declares, and that
// frame one the scanner waits for. `fed` is everything the parser was given.
void check_kept_bytes(core::ByteView fed, std::size_t kept_size) {
  fuzz::check(kept_size <= fed.size(), "keeps only bytes it was given");
  if (kept_size <= 1) return;
  const core::ByteView kept = fed.last(kept_size);
  const std::uint16_t header = core::read_u16_le(kept);
  fuzz::check(header == core::HEADER_DATA || header == core::HEADER_RESPONSE,
              "keeps bytes from a start word on");
  if (kept.size() < core::FRAME_OVERHEAD) return;
  const std::size_t length = core::read_u32_le(kept.subspan(4));
  fuzz::check(length <= core::MAX_INCOMING_PAYLOAD && kept.size() < length + core::FRAME_OVERHEAD,
              "keeps one incomplete frame");
}

// The same bound after each piece, whose earlier pieces are poisoned: the count alone.
void check_kept_count(std::size_t fed, std::size_t kept_size) {
  fuzz::check(kept_size <= fed, "keeps only bytes it was given");
  fuzz::check(kept_size < core::MAX_INCOMING_PAYLOAD + core::FRAME_OVERHEAD,
              "keeps at most one frame");
}

// Takes what the piecewise parser has ready and checks each result against the next one the
// one-read parser queued, so neither run's results are copied anywhere.
void expect_same_results(core::StreamParser& pieces, core::StreamParser& one_read) {
  while (const auto packet = pieces.next_packet()) {
    const auto expected = one_read.next_packet();
    fuzz::check(expected && same_packet(*packet, *expected), "same packets in pieces");
  }
  while (const auto response = pieces.next_response()) {
    const auto expected = one_read.next_response();
    fuzz::check(expected && same_response(*response, *expected), "same responses in pieces");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fuzz::Pieces pieces = fuzz::Pieces::split(data, size);
  fuzz::HeapCopy stream(pieces.data);
  if (size > 0 && (data[0] & 0x80) != 0) repair_checksums(stream.bytes());

  core::StreamParser one_read;
  one_read.feed(stream.view());
  check_kept_bytes(stream.view(), one_read.buffered_bytes());

  core::StreamParser many_reads;
  std::size_t fed = 0;
  pieces.for_each_piece(stream, [&](core::ByteView piece) {
    many_reads.feed(piece);
    fed += piece.size();
    check_kept_count(fed, many_reads.buffered_bytes());
    expect_same_results(many_reads, one_read);
  });

  fuzz::check(!one_read.next_packet(), "same packets in pieces");
  fuzz::check(!one_read.next_response(), "same responses in pieces");
  fuzz::check(many_reads.buffered_bytes() == one_read.buffered_bytes(),
              "same bytes kept in pieces");
  fuzz::check(many_reads.orientation() == one_read.orientation(), "same orientation in pieces");
  return 0;
}
