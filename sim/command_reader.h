// Finds the host's frames (commands and mock records) in the bytes read from the port.
//
// Threads: the simulator runs on one thread; its reader is fed and drained by the main loop.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>

#include "core/framed_packet.h"

namespace tyrn::sim {

// Nothing the host sends is longer than a log header; a larger length field comes from a
// false start word and must not hold up the frames behind it.
inline constexpr std::size_t MAX_HOST_PAYLOAD = 4096;

class CommandReader {
 public:
  // Appends `bytes` and queues every complete frame with a valid checksum whose start word
  // is 6B B6 (command) or B6 6B (mock record). Keeps an incomplete candidate for later.
  void feed(core::ByteView bytes);

  std::optional<core::FramedPacket> next_frame();

  // Candidates abandoned for a bad checksum or an impossible length.
  std::uint64_t rejected_candidates() const { return rejected_candidates_; }

 private:
  core::Bytes buffer_;
  std::deque<core::FramedPacket> frames_;
  std::uint64_t rejected_candidates_ = 0;
};

}  // namespace tyrn::sim
