// Incremental parser of recorded log files into mock frames with inter-record delays.
//
// Threads: a LogParser is owned by one thread at a time (the mock stream thread);
// the free functions are pure and reentrant.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>

#include "core/framed_packet.h"

namespace tyrn::core {

inline constexpr std::size_t LOG_HEADER_SIZE = 286;
inline constexpr std::uint16_t LOG_HEADER_IDENTIFIER = 72;  // 'H'
inline constexpr double LOG_TICKS_PER_SECOND = 168'000'000.0;

// Body length of each record type ('A', 'B': 6, 'I': 15, 'M': 7), or 0 for a byte that does
// not start a record.
constexpr std::size_t log_record_body_length(std::uint8_t type) {
  switch (type) {
    case 'A':
    case 'B':
      return 6;
    case 'I':
      return 15;
    case 'M':
      return 7;
    default:
      return 0;
  }
}

struct MockRecord {
  FramedPacket frame;  // HEADER_MOCK, identifier = record type, payload = timestamp + body
  double delay = 0.0;  // seconds since the record emitted before it
};

class LogParser {
 public:
  // Consumes a chunk of the record area (the file after its header). Never fails.
  void feed(ByteView chunk);

  // Whether the end marker (21 zero bytes in a row) was seen; later input is ignored.
  bool finished() const { return finished_; }

  // Records parsed so far and not yet taken, oldest first.
  std::deque<MockRecord>& output() { return output_; }
  std::optional<MockRecord> next_record();

 private:
  Bytes buffer_;
  std::deque<MockRecord> output_;
  std::uint32_t zero_run_ = 0;
  bool finished_ = false;
  std::optional<std::uint32_t> previous_timestamp_;
};

}  // namespace tyrn::core
