// Counts of what crossed the wire in each direction, for the status report.
//
// Threads: the simulator runs on one thread; the counts are kept by the main loop.
#pragma once

#include <cstdint>
#include <map>

namespace tyrn::sim {

struct WireStatistics {
  std::uint64_t bytes_received = 0;
  std::uint64_t rejected_candidates = 0;  // host frames with a bad checksum or length

  std::map<std::uint16_t, std::uint64_t> commands;             // every command frame received
  std::map<std::uint16_t, std::uint64_t> commands_unanswered;  // never-answer, rebooting, unknown
  std::map<std::uint16_t, std::uint64_t> commands_rejected;    // refused by a fault option
  std::map<std::uint16_t, std::uint64_t> responses;            // response frames sent

  std::map<std::uint16_t, std::uint64_t> mock_frames;  // every mock frame received
  std::uint64_t mock_frames_outside_mock_mode = 0;
  std::uint64_t mock_frames_bad_length = 0;

  std::uint64_t data_frames_sent = 0;  // including corrupted ones
  std::uint64_t data_frames_corrupted = 0;
  std::uint64_t data_frames_dropped = 0;     // by the drop fault
  std::uint64_t data_frames_overflowed = 0;  // not queued: the host stopped reading
  std::uint64_t garbage_bytes_sent = 0;
  std::uint64_t stale_flushes = 0;  // unread output thrown away after the host stalled
  std::uint64_t reboots = 0;
};

}  // namespace tyrn::sim
