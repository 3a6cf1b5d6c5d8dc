// The fields behind a DeviceClient: channel ends, flags, the link and thread handles.
//
// Threads: the caller's thread owns this struct and touches it only under the client's
// exclusive access. Background threads get clones of senders, moved receivers and the
// shared flags and listener slot, never the struct itself.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "client/channel.h"
#include "client/client_error.h"
#include "client/device_client.h"
#include "client/join_handle.h"
#include "client/listener_slot.h"
#include "client/ready_signal.h"
#include "client/serial_link.h"
#include "client/stop_signal.h"
#include "client/wakeup.h"
#include "core/calibration.h"
#include "core/framed_packet.h"
#include "core/tyrn_packets.h"

namespace tyrn::client {

// The most unclaimed responses kept, both waiting on the response channel and pending.
inline constexpr std::size_t MAX_PENDING_RESPONSES = 256;

// What the mock stream thread ends with: the number of records it sent, or its failure.
using LogReplayResult = std::expected<std::uint64_t, ClientError>;
// Where a mock stream thread is: while it is inside one call to open or read its log, the
// time on the client's clock (in nanoseconds) the call began; 0 otherwise.
using FileCallClock = std::shared_ptr<std::atomic<std::int64_t>>;
// What the calibration listener thread ends with: the fit, when there is one.
using CalibrationResult = std::optional<core::MagnetometerCalibration>;

struct DeviceClient::State {
  // Fired whenever telemetry lands in data_rx's empty queue; shared with other threads.
  std::shared_ptr<ReadySignal> telemetry_ready = std::make_shared<ReadySignal>();
  // Telemetry decoded by the reader, handed out by get_data_packets.
  Receiver<core::TYRNDataPacket> data_rx;
  // Telemetry taken off data_rx but not handed on yet (a read-out that ran out of memory);
  // it comes before anything still queued.
  std::deque<core::TYRNDataPacket> held_packets;
  // Responses decoded by the reader, claimed by the command exchange.
  Receiver<core::Response> response_rx;
  // Failures of background threads, reported by the caller's next check.
  Receiver<ClientError> error_rx;
  // Kept by the client so the three channels above never read as disconnected; clones
  // go to the background threads.
  Sender<core::TYRNDataPacket> data_tx;
  Sender<core::Response> response_tx;
  Sender<ClientError> error_tx;
  // Frames for the reader to write: commands first, then mock log frames.
  Sender<core::FramedPacket> command_tx;
  Sender<core::FramedPacket> mock_data_tx;
  // Present while stopped; moved into the reader by start() and re-created by stop().
  std::optional<Receiver<core::FramedPacket>> command_rx;
  std::optional<Receiver<core::FramedPacket>> mock_data_rx;

  // Responses received but not yet claimed, oldest first; kept across stop()/start(). At
  // most MAX_PENDING_RESPONSES, the oldest dropped first.
  std::deque<core::Response> pending_responses;

  // True while the reader is meant to run; the reader clears it on a fatal link failure.
  std::shared_ptr<std::atomic<bool>> running = std::make_shared<std::atomic<bool>>(false);
  // Ends the reader's wait on the link: fired by the command and mock data channels when a
  // frame is queued, and by stop().
  WakeupPtr reader_wakeup;
  // Tells the mock stream thread to stop; made with the first stream.
  std::shared_ptr<StopSignal> mock_stop;
  // Where the mock stream thread is in its file calls, to tell a stalled one.
  FileCallClock mock_file_call;
  // Paces the mock stream and times its file calls; it outlives the client.
  Clock* clock = &monotonic_clock();
  // While it holds a sender, the reader copies every telemetry packet into it.
  std::shared_ptr<ListenerSlot> calibration_listener = std::make_shared<ListenerSlot>();

  // The reader thread; it hands the link back when it ends.
  std::optional<JoinHandle<SerialLinkPtr>> reader_thread;
  // The link while no reader holds it; empty while running, or for good once a reader
  // ended abnormally.
  SerialLinkPtr port;
  std::optional<JoinHandle<LogReplayResult>> mock_thread;
  std::optional<JoinHandle<CalibrationResult>> calibration_thread;
};

}  // namespace tyrn::client
