// The mock stream thread's body: replays a recorded log file to the device as mock frames.
//
// Threads: run_mock_stream runs on its own thread and owns everything in its inputs; it
// shares only the stop flag with the client and otherwise talks through channels.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "client/channel.h"
#include "client/device_client_state.h"
#include "core/framed_packet.h"

namespace tyrn::client {

// Pause after the header frame, so the device can set up before records arrive.
inline constexpr std::chrono::milliseconds MOCK_SETTLE_TIME{100};
// Longest single sleep; the stop flag is looked at between slices.
inline constexpr std::chrono::milliseconds MOCK_SLEEP_SLICE{10};
// Records sent back to back before pacing starts.
inline constexpr std::uint64_t MOCK_UNPACED_LEAD_IN = 75;
// Records sent per pacing step.
inline constexpr std::size_t MOCK_BATCH_SIZE = 10;
// How often the finished stream looks whether the reader has taken its last records.
inline constexpr std::chrono::milliseconds MOCK_DRAIN_POLL{1};

// Everything the stream thread is given; moved in when it is spawned.
struct MockStreamInputs {
  std::string log_path;
  bool realtime = true;
  double speed = 1.0;
  std::uint64_t chunk_size = 8192;
  bool cancel_on_finish = true;
  std::shared_ptr<std::atomic<bool>> stop;
  Sender<core::FramedPacket> mock_data_tx;
  Sender<core::FramedPacket> command_tx;
  Sender<std::string> error_tx;
};

// Sends the file's 286-byte header as an 'H' frame, waits the settle time, sends the first
// 75 records at once and the rest in batches of 10, paced by their timestamps scaled by
// `speed` when `realtime` is set. However it ends, it then queues the cancel command (with
// `cancel_on_finish`) and, on a failure, the failure's text on the error channel.
// Returns the number of record frames sent (the header frame not counted) or the failure.
MockStreamResult run_mock_stream(MockStreamInputs inputs);

}  // namespace tyrn::client
