// Cuts the incoming byte stream into frames and decodes telemetry and responses.
//
// Threads: a StreamParser is owned by one thread at a time (the reader
// thread while a client runs); separate parsers share nothing.
#pragma once

#include <cstddef>
#include <optional>

#include "core/drain_queue.h"
#include "core/tyrn_packets.h"

namespace tyrn::core {

// A candidate whose length field declares more payload than this is not a frame:
// the scan moves on one byte instead of waiting for bytes that never come.
inline constexpr std::size_t MAX_INCOMING_PAYLOAD = 4096;

class StreamParser {
 public:
  // Appends `bytes` and scans the buffer, queueing every packet and response found.
  // Never fails; keeps an incomplete candidate (or the last unexamined byte) for later.
  void feed(ByteView bytes);

  std::optional<TYRNDataPacket> next_packet();
  std::optional<Response> next_response();

  // Bytes kept for the next feed.
  std::size_t buffered_bytes() const { return buffer_.size(); }
  OrientationState orientation() const { return orientation_; }

 private:
  void scan();

  Bytes buffer_;
  DrainQueue<TYRNDataPacket> packets_;
  DrainQueue<Response> responses_;
  OrientationState orientation_ = OrientationState::Undetermined;
};

}  // namespace tyrn::core
