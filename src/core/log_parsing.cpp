#include "core/log_parsing.h"

namespace tyrn::core {

namespace {

constexpr std::size_t RECORD_PREFIX_SIZE = 5;  // type byte and u32 timestamp
// More zero bytes in a row than this, where records start, end the recorded data.
constexpr std::uint32_t MAX_ZERO_PADDING = 20;

}  // namespace

void LogParser::feed(ByteView chunk) {
  if (finished_) return;
  buffer_.insert(buffer_.end(), chunk.begin(), chunk.end());
  const ByteView bytes(buffer_);
  std::size_t i = 0;
  while (i < bytes.size()) {
    const std::uint8_t type = bytes[i];
    if (type == 0) {
      // The run counts across chunks: zeros are consumed, never kept in the buffer.
      if (++zero_run_ > MAX_ZERO_PADDING) {
        buffer_.clear();
        finished_ = true;
        return;
      }
      ++i;
      continue;
    }
    zero_run_ = 0;
    const std::size_t remaining = bytes.size() - i;
    if (remaining < RECORD_PREFIX_SIZE) break;
    const std::size_t body = log_record_body_length(type);
    if (body == 0) {
      ++i;
      continue;
    }
    const std::size_t record_size = RECORD_PREFIX_SIZE + body;
    if (remaining < record_size) break;

    const ByteView record = bytes.subspan(i, record_size);
    const std::uint32_t timestamp = read_u32_le(record.subspan(1));
    // Unsigned subtraction gives the forward distance even after the tick counter wraps.
    const double delay =
        previous_timestamp_
            ? static_cast<double>(static_cast<std::uint32_t>(timestamp - *previous_timestamp_)) /
                  LOG_TICKS_PER_SECOND
            : 0.0;
    previous_timestamp_ = timestamp;
    const ByteView frame_payload = record.subspan(1);
    output_.push_back(MockRecord{
        FramedPacket::make(HEADER_MOCK, type, Bytes(frame_payload.begin(), frame_payload.end())),
        delay});
    i += record_size;
  }
  buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(i));
}

std::optional<MockRecord> LogParser::next_record() {
  if (output_.empty()) return std::nullopt;
  MockRecord record = std::move(output_.front());
  output_.pop_front();
  return record;
}

}  // namespace tyrn::core
