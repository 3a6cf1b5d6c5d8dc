// Mock log streaming: entering mock mode, running the stream thread and collecting it.
#include <utility>

#include "client/device_client.h"
#include "client/device_client_state.h"
#include "client/mock_stream_thread.h"
#include "core/client_packets.h"

namespace tyrn::client {
namespace {

// Hands over what a finished stream thread ended with.
std::expected<std::optional<std::uint64_t>, ClientError> collect(
    JoinHandle<MockStreamResult> handle) {
  // A failed join is passed on. A join that yields no result at all becomes MockThreadFailed.
  auto joined = std::move(handle).join();
  if (!joined) return std::unexpected(std::move(joined.error()));
  if (!*joined) {
    return std::unexpected(make_error(ClientError::Kind::MockThreadFailed, MSG_MOCK_THREAD_FAILED));
  }
  // Otherwise the thread's own outcome is unwrapped: its error, or the count of record frames it
  // sent.
  auto& result = **joined;
  if (!result) return std::unexpected(std::move(result.error()));
  return std::optional<std::uint64_t>(*result);
}

}  // namespace

// Order matters: validate, refuse a live stream, make sure the client runs, collect any finished
// thread, get a MockAck, and only then spawn.
std::expected<void, ClientError> DeviceClient::start_mock_stream(const std::string& log_path,
                                                                 bool realtime, double speed,
                                                                 std::uint64_t chunk_size,
                                                                 double start_timeout_seconds,
                                                                 bool cancel_on_finish) {
  auto& s = *state_;
  if (auto ok = ensure_ok(); !ok) return std::unexpected(std::move(ok.error()));
  std::string path = log_path;
  // The timeout is converted before any command is sent, so a bad value leaves the device
  // untouched.
  auto start_timeout = duration_from_secs(start_timeout_seconds);
  if (!start_timeout) return std::unexpected(std::move(start_timeout.error()));

  if (is_mock_streaming()) {
    return std::unexpected(
        make_error(ClientError::Kind::MockAlreadyRunning, MSG_MOCK_ALREADY_RUNNING));
  }
  // The acknowledgement arrives through the client's reader, so a stopped client is started first.
  if (!s.running->load()) {
    if (auto started = start(); !started) return std::unexpected(std::move(started.error()));
  }
  // A stream that already ended is joined here so its handle can be replaced.
  if (s.mock_thread) {
    // A finished stream already queued its own failure text, so its outcome goes unused.
    s.mock_stop->store(true);
    auto finished = std::move(*s.mock_thread);
    s.mock_thread.reset();
    (void)collect(std::move(finished));
  }

  if (!s.command_tx.send(core::build_command(core::CommandId::StartMockMode))) {
    return std::unexpected(
        make_error(ClientError::Kind::CommandChannelClosed, MSG_COMMAND_CHANNEL_CLOSED));
  }
  auto ack = exchange(core::ResponseKind::MockAck, *start_timeout);
  if (!ack) return std::unexpected(std::move(ack.error()));
  // An absent acknowledgement means none arrived within the start timeout.
  if (!*ack) {
    return std::unexpected(make_error(ClientError::Kind::MockAckTimeout, MSG_MOCK_ACK_TIMEOUT));
  }
  if (!std::get<core::MockAck>(**ack).success) {
    return std::unexpected(make_error(ClientError::Kind::MockRejected, MSG_MOCK_REJECTED));
  }

  // Cleared only after the acknowledgement, since a previous stop or the collection above left it
  // set and the new thread would otherwise end at once.
  s.mock_stop->store(false);
  // The thread gets copies of the client's senders and the shared stop flag, and owns everything
  // else it is given.
  auto handle = JoinHandle<MockStreamResult>::spawn(
      [inputs = MockStreamInputs{
           .log_path = std::move(path),
           .realtime = realtime,
           .speed = speed,
           .chunk_size = chunk_size,
           .cancel_on_finish = cancel_on_finish,
           .stop = s.mock_stop,
           .mock_data_tx = s.mock_data_tx,
           .command_tx = s.command_tx,
           .error_tx = s.error_tx,
       }]() mutable { return run_mock_stream(std::move(inputs)); });
  if (!handle) return std::unexpected(std::move(handle.error()));
  s.mock_thread.emplace(std::move(*handle));
  return {};
}

// The stop flag is set before anything else. The result is absent when there is no thread, or when
// it is still running and `block` is false.
std::expected<std::optional<std::uint64_t>, ClientError> DeviceClient::stop_mock_stream(
    bool cancel_device, bool block) {
  auto& s = *state_;
  s.mock_stop->store(true);
  // No acknowledgement is awaited; with no reader left to write it, the cancel is moot.
  if (cancel_device) s.command_tx.send(core::build_command(core::CommandId::Cancel));
  if (!s.mock_thread) return std::optional<std::uint64_t>{};
  // Without `block` a thread still running is left to end on its own; it has been told to.
  if (!block && !s.mock_thread->is_finished()) return std::optional<std::uint64_t>{};
  auto handle = std::move(*s.mock_thread);
  s.mock_thread.reset();
  return collect(std::move(handle));
}

// A thread that has finished but was not yet collected does not count as streaming.
bool DeviceClient::is_mock_streaming() const {
  return state_->mock_thread && !state_->mock_thread->is_finished();
}

}  // namespace tyrn::client
