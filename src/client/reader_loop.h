// The reader thread's body: the only code that touches the link while a client runs.
//
// Threads: run_reader is the body of the reader thread and owns its inputs; it meets the
// caller's thread only through the channels, the running flag and the listener slot.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "client/channel.h"
#include "client/client_error.h"
#include "client/listener_slot.h"
#include "client/serial_link.h"
#include "core/framed_packet.h"
#include "core/tyrn_packets.h"

namespace tyrn::client {

// Bytes asked for by one read of the link: enough for what a fast link delivers between
// two turns, so a flood is taken in few system calls.
inline constexpr std::size_t READ_CHUNK_SIZE = 64 * 1024;

// Everything the reader owns for one run; moved into the thread by start().
struct ReaderInputs {
  SerialLinkPtr link;
  Receiver<core::FramedPacket> command_rx;
  Receiver<core::FramedPacket> mock_data_rx;
  Sender<core::TYRNDataPacket> data_tx;
  Sender<core::Response> response_tx;
  Sender<ClientError> error_tx;
  std::shared_ptr<std::atomic<bool>> running;
  std::shared_ptr<ListenerSlot> calibration_listener;
};

// Each turn: writes queued commands, then queued mock frames (flushing after each kind
// that had something to write); waits on the link until bytes, a queued frame or a stop
// request arrive; delivers the telemetry, then the responses decoded from that read. Ends
// when `running` is found false (after writing the commands still queued), on a fatal
// link failure or memory exhaustion (the failure goes to `error_tx`, the data and response
// channels are closed so that waits on them end, and `running` is cleared), or when a
// consumer is gone. Returns the link in every case.
//
// Whoever clears `running` or queues a frame wakes the link (see Wakeup) so the reader
// notices at once.
SerialLinkPtr run_reader(ReaderInputs inputs);

}  // namespace tyrn::client
