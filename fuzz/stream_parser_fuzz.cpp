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
void repair_checksums(core::Bytes& stream) {
  for (std::size_t i = 0; i + core::FRAME_OVERHEAD <= stream.size(); ++i) {
    const core::ByteView at = core::ByteView(stream).subspan(i);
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

// A byte image of a response, for comparing two runs.
core::Bytes image(const core::Response& response) {
  core::Bytes out;
  out.push_back(static_cast<std::uint8_t>(response.index()));
  const auto append_text = [&out](const std::string& text) {
    core::write_u64_le(out, text.size());
    out.insert(out.end(), text.begin(), text.end());
  };
  std::visit(
      [&](const auto& value) {
        using Kind = std::decay_t<decltype(value)>;
        if constexpr (std::is_same_v<Kind, core::DeviceInfo>) {
          core::write_u64_le(out, value.id);
          append_text(value.firmware_version);
        } else if constexpr (std::is_same_v<Kind, core::DeviceConfig>) {
          append_text(value.name);
          core::write_u16_le(out, value.frequency);
          out.push_back(static_cast<std::uint8_t>(value.protocol));
        } else if constexpr (std::is_same_v<Kind, core::CalibrationValues>) {
          for (const auto* array :
               {value.imu_accelerometer_offsets.data(), value.imu_gyroscope_offsets.data(),
                value.magnetometer_offsets.data()}) {
            for (int k = 0; k < 3; ++k) core::write_f32_le(out, array[k]);
          }
          for (const auto* array :
               {value.imu_accelerometer_scale_matrix.data(),
                value.imu_gyroscope_scale_matrix.data(), value.magnetometer_scale_matrix.data()}) {
            for (int k = 0; k < 9; ++k) core::write_f32_le(out, array[k]);
          }
        } else if constexpr (std::is_same_v<Kind, core::ResponseError>) {
          append_text(value.text);
        } else {
          out.push_back(value.success ? 1 : 0);
        }
      },
      response);
  return out;
}

struct Outcome {
  std::vector<core::TYRNDataPacket> packets;
  std::vector<core::Bytes> responses;
  std::size_t buffered = 0;
  core::OrientationState orientation = core::OrientationState::Undetermined;
};

void drain(core::StreamParser& parser, Outcome& outcome) {
  while (auto packet = parser.next_packet()) outcome.packets.push_back(*packet);
  while (auto response = parser.next_response()) outcome.responses.push_back(image(*response));
  outcome.buffered = parser.buffered_bytes();
  outcome.orientation = parser.orientation();
  // At most one incomplete candidate is ever kept.
  fuzz::check(outcome.buffered < core::MAX_INCOMING_PAYLOAD + core::FRAME_OVERHEAD,
              "buffer bounded by one frame");
}

static_assert(sizeof(core::TYRNDataPacket) == sizeof(double) + 22 * sizeof(float),
              "packets compare bytewise");

bool same_packets(const std::vector<core::TYRNDataPacket>& a,
                  const std::vector<core::TYRNDataPacket>& b) {
  return a.size() == b.size() &&
         (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(a[0])) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fuzz::Pieces pieces = fuzz::Pieces::split(data, size);
  core::Bytes stream = fuzz::heap_copy(pieces.data);
  if (size > 0 && (data[0] & 0x80) != 0) repair_checksums(stream);

  Outcome whole;
  core::StreamParser one_read;
  one_read.feed(fuzz::heap_copy(stream));
  drain(one_read, whole);

  Outcome chunked;
  core::StreamParser many_reads;
  pieces.for_each_piece(stream, [&](core::ByteView piece) {
    many_reads.feed(piece);
    drain(many_reads, chunked);
  });

  fuzz::check(same_packets(whole.packets, chunked.packets), "same packets in pieces");
  fuzz::check(whole.responses == chunked.responses, "same responses in pieces");
  fuzz::check(whole.buffered == chunked.buffered, "same bytes kept in pieces");
  fuzz::check(whole.orientation == chunked.orientation, "same orientation in pieces");
  return 0;
}
