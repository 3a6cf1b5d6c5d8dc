#include "core/data_parser.h"

namespace tyrn::core {

void StreamParser::feed(ByteView bytes) {
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
  scan();
}

std::optional<TYRNDataPacket> StreamParser::next_packet() {
  if (packets_.empty()) return std::nullopt;
  TYRNDataPacket packet = packets_.front();
  packets_.pop_front();
  return packet;
}

std::optional<Response> StreamParser::next_response() {
  if (responses_.empty()) return std::nullopt;
  Response response = std::move(responses_.front());
  responses_.pop_front();
  return response;
}

void StreamParser::scan() {
  const ByteView stream(buffer_);
  std::size_t i = 0;
  while (i + 1 < stream.size()) {
    const std::uint16_t header = read_u16_le(stream.subspan(i));
    if (header != HEADER_DATA && header != HEADER_RESPONSE) {
      ++i;
      continue;
    }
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
        packets_.push_back(derive_packet(*values, orientation_));
      }
    } else {
      const std::uint16_t identifier = read_u16_le(frame.subspan(2));
      if (!response_layout_size(identifier)) {
        ++i;
        continue;
      }
      // Nothing comes back for a payload shorter than its layout: that frame is dropped whole.
      if (auto response = decode_response(identifier, payload)) {
        responses_.push_back(std::move(*response));
      }
    }
    i += frame_size;
  }
  // Keeps an incomplete candidate, or the last byte, which may be half a start word.
  buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(i));
}

}  // namespace tyrn::core
