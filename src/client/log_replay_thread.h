// The mock stream thread's body: replays a recorded log file to the device as mock frames.
//
// Threads: run_log_replay runs on its own thread and owns everything in its inputs; it
// shares only the stop flag with the client and otherwise talks through channels.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "client/channel.h"
#include "client/clock.h"
#include "client/device_client_state.h"
#include "client/stop_signal.h"
#include "core/framed_packet.h"

namespace tyrn::client {

// Pause after the header frame, so the device can set up before records arrive.
inline constexpr std::chrono::milliseconds REPLAY_SETTLE_TIME{100};
// Records sent back to back before pacing starts.
inline constexpr std::uint64_t REPLAY_UNPACED_LEAD_IN = 75;
// Records sent per pacing step.
inline constexpr std::size_t REPLAY_BATCH_SIZE = 10;
// How often the finished stream looks whether the reader has taken its last records.
inline constexpr std::chrono::milliseconds REPLAY_DRAIN_POLL{1};
// A stream thread inside one call to open or read its log for this long is stuck in the
// kernel (a file on a hung network mount); stopping it leaves it behind.
inline constexpr std::chrono::seconds REPLAY_FILE_CALL_STALL{1};

// Everything the stream thread is given; moved in when it is spawned.
struct LogReplayInputs {
  std::string log_path;
  bool realtime = true;
  double speed = 1.0;
  std::uint64_t chunk_size = 8192;
  bool cancel_on_finish = true;
  std::shared_ptr<StopSignal> stop;
  FileCallClock file_call_since = std::make_shared<std::atomic<std::int64_t>>(0);
  Sender<core::FramedPacket> mock_data_tx;
  Sender<core::FramedPacket> command_tx;
  Sender<ClientError> error_tx;
  // Paces the records, times the settle pause and marks when each file call began; it
  // outlives the thread.
  Clock* clock = &monotonic_clock();
};

// Sends the file's 286-byte header as an 'H' frame, waits the settle time, sends the first
// 75 records at once and the rest in batches of 10, paced by their timestamps scaled by
// `speed` when `realtime` is set. However it ends, it then queues the cancel command (with
// `cancel_on_finish`) and, on a failure, the failure on the error channel.
// Returns the number of record frames sent (the header frame not counted) or the failure.
//
// The file is opened without blocking and every read first waits for it together with the
// stop signal, so a FIFO with no writer yet holds the stream only until it is stopped.
LogReplayResult run_log_replay(LogReplayInputs inputs);

}  // namespace tyrn::client
