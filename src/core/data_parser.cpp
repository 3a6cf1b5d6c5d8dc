#include "core/data_parser.h"

#include <algorithm>
#include <cstring>

namespace tyrn::core {

namespace {

// The two device start words are the same two bytes in either order.
constexpr std::uint8_t START_BYTE_LOW = 0x5A;
constexpr std::uint8_t START_BYTE_HIGH = 0xA5;
static_assert(HEADER_DATA == (START_BYTE_HIGH << 8 | START_BYTE_LOW));
static_assert(HEADER_RESPONSE == (START_BYTE_LOW << 8 | START_BYTE_HIGH));

// Position of the first device start word at or after `from`, or of the last byte when none
// follows (that byte may be half a start word). Frames usually follow each other, so the word
// at `from` is tested first; after that, every start word holds a 5A byte, so the search jumps
// from one 5A to the next with memchr instead of testing every position.
std::size_t next_start_word(ByteView stream, std::size_t from) {
  std::size_t at = from;
  while (at + 1 < stream.size()) {
    const std::uint16_t word = read_u16_le(stream.subspan(at));
    if (word == HEADER_DATA || word == HEADER_RESPONSE) return at;
    const void* found = std::memchr(stream.data() + at + 1, START_BYTE_LOW, stream.size() - at - 1);
    if (found == nullptr) break;
    const auto low =
        static_cast<std::size_t>(static_cast<const std::uint8_t*>(found) - stream.data());
    // The byte before a 5A may start a response's start word.
    at = std::max(at + 1, low - 1);
  }
  return stream.empty() ? from : std::max(from, stream.size() - 1);
}

}  // namespace

void StreamParser::feed(ByteView bytes) {
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
  scan();
}

std::optional<TYRNDataPacket> StreamParser::next_packet() {
  return packets_.take();
}

std::optional<Response> StreamParser::next_response() {
  return responses_.take();
}

void StreamParser::scan() {
  const ByteView stream(buffer_);
  std::size_t i = 0;
  while ((i = next_start_word(stream, i)) + 1 < stream.size()) {
    const std::uint16_t header = read_u16_le(stream.subspan(i));
    const std::size_t available = stream.size() - i;
    if (available < FRAME_OVERHEAD) break;
    const std::size_t payload_size = read_u32_le(stream.subspan(i + 4));
    // A length beyond anything the device sends comes from a false start word; waiting for
    // that many bytes would hold up every real frame behind it.
    if (payload_size > MAX_INCOMING_PAYLOAD) {
      ++i;
      continue;
    }
    const std::size_t frame_size = payload_size + FRAME_OVERHEAD;
    if (available < frame_size) break;

    const ByteView frame = stream.subspan(i, frame_size);
    const std::size_t crc_offset = FRAME_PREFIX_SIZE + payload_size;
    if (crc16_kermit_update(0, frame.first(crc_offset)) != read_u16_le(frame.subspan(crc_offset))) {
      // A valid frame may start inside the bytes of a corrupted one.
      ++i;
      continue;
    }
    const ByteView payload = frame.subspan(FRAME_PREFIX_SIZE, payload_size);

    if (header == HEADER_DATA) {
      // Decoded straight from the buffer; a payload too short to decode is dropped whole.
      if (const auto values = decode_data_packet(payload)) {
        packets_.push(derive_packet(*values, orientation_));
      }
    } else {
      const std::uint16_t identifier = read_u16_le(frame.subspan(2));
      if (!response_layout_size(identifier)) {
        ++i;
        continue;
      }
      // Nothing comes back for a payload shorter than its layout: that frame is dropped whole.
      if (auto response = decode_response(identifier, payload)) {
        responses_.push(std::move(*response));
      }
    }
    i += frame_size;
  }
  // Keeps an incomplete candidate, or the last byte, which may be half a start word.
  buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(i));
}

}  // namespace tyrn::core
