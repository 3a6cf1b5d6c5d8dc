#include "sim/command_reader.h"

namespace tyrn::sim {

void CommandReader::feed(core::ByteView bytes) {
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
  const core::ByteView stream(buffer_);
  std::size_t i = 0;
  while (i + 1 < stream.size()) {
    const std::uint16_t header = core::read_u16_le(stream.subspan(i));
    if (header != core::HEADER_COMMAND && header != core::HEADER_MOCK) {
      ++i;
      continue;
    }
    const std::size_t available = stream.size() - i;
    if (available < core::FRAME_OVERHEAD) break;
    const std::size_t payload_size = core::read_u32_le(stream.subspan(i + 4));
    if (payload_size > MAX_HOST_PAYLOAD) {
      ++rejected_candidates_;
      ++i;
      continue;
    }
    const std::size_t frame_size = payload_size + core::FRAME_OVERHEAD;
    if (available < frame_size) break;
    auto frame = core::FramedPacket::from_bytes(stream.subspan(i, frame_size));
    if (!frame) {
      // A real frame may begin inside the bytes of a damaged one.
      ++rejected_candidates_;
      ++i;
      continue;
    }
    frames_.push_back(std::move(*frame));
    i += frame_size;
  }
  // The last unexamined byte may be the first half of a start word.
  buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(i));
}

std::optional<core::FramedPacket> CommandReader::next_frame() {
  if (frames_.empty()) return std::nullopt;
  core::FramedPacket frame = std::move(frames_.front());
  frames_.pop_front();
  return frame;
}

}  // namespace tyrn::sim
