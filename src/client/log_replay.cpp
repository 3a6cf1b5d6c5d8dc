// Mock log streaming: entering mock mode, running the stream thread and collecting it.
#include <sys/stat.h>

#include <utility>

#include "client/device_client.h"
#include "client/device_client_state.h"
#include "client/interrupt.h"
#include "client/log_replay_thread.h"
#include "core/client_packets.h"

namespace tyrn::client {
namespace {

// How often a stop looks whether a stream thread that has not ended is stuck in a file call.
constexpr std::chrono::milliseconds STALL_CHECK_INTERVAL{20};

// The refusal of a path that names something other than a file or a FIFO, which the stream
// could never read a log from; absent for anything else, including a path that does not
// exist (that failure comes from the stream thread, as every failure to read does).
std::optional<ClientError> unusable_log(const std::string& path) {
  struct stat info {};
  if (path.find('\0') != std::string::npos || ::stat(path.c_str(), &info) != 0) return std::nullopt;
  const char* what = nullptr;
  if (S_ISDIR(info.st_mode)) {
    what = "a directory";
  } else if (S_ISCHR(info.st_mode)) {
    what = "a character device";
  } else if (S_ISBLK(info.st_mode)) {
    what = "a block device";
  } else if (S_ISSOCK(info.st_mode)) {
    what = "a socket";
  }
  if (what == nullptr) return std::nullopt;
  return mock_log_unusable(path, what);
}

// Whether the thread has been inside one file call for longer than a working file takes.
bool stalled_in_file_call(const FileCallClock& since, Clock& clock) {
  const std::int64_t began = since->load();
  if (began == 0) return false;
  return std::chrono::nanoseconds(nanoseconds_of(clock.now()) - began) > REPLAY_FILE_CALL_STALL;
}

}  // namespace

std::expected<std::optional<std::uint64_t>, ClientError> DeviceClient::collect_mock_stream(
    bool interruptible) {
  auto& s = *state_;
  if (!s.mock_thread) return std::optional<std::uint64_t>{};
  // A thread stuck in the kernel would hold the caller (and the interpreter's exit)
  // forever; it owns everything it uses, so it can be left to end on its own.
  while (!s.mock_thread->wait_for(STALL_CHECK_INTERVAL)) {
    if (stalled_in_file_call(s.mock_file_call, *s.clock)) {
      std::move(*s.mock_thread).detach();
      s.mock_thread.reset();
      return std::unexpected(make_error(ClientError::Kind::MockStreamStalled));
    }
    // The thread stays the client's, told to stop: a later call collects it.
    if (interruptible && interrupt_requested())
      return std::unexpected(make_error(ClientError::Kind::Interrupted));
  }
  auto handle = std::move(*s.mock_thread);
  s.mock_thread.reset();
  auto joined = std::move(handle).join();
  if (!joined) return std::unexpected(std::move(joined.error()));
  if (!*joined) {
    return std::unexpected(make_error(ClientError::Kind::MockThreadFailed));
  }
  auto& result = **joined;
  if (!result) return std::unexpected(std::move(result.error()));
  return std::optional<std::uint64_t>(*result);
}

void DeviceClient::request_mock_stop() {
  if (state_->mock_stop) state_->mock_stop->request();
}

std::expected<void, ClientError> DeviceClient::start_mock_stream(const std::string& log_path,
                                                                 bool realtime, double speed,
                                                                 std::uint64_t chunk_size,
                                                                 double start_timeout_seconds,
                                                                 bool cancel_on_finish) {
  auto& s = *state_;
  if (auto ok = ensure_ok(); !ok) return std::unexpected(std::move(ok.error()));
  std::string path = log_path;
  auto start_timeout = duration_from_secs(start_timeout_seconds);
  if (!start_timeout) return std::unexpected(std::move(start_timeout.error()));

  if (is_mock_streaming()) {
    return std::unexpected(make_error(ClientError::Kind::MockAlreadyRunning));
  }
  // Refused before the device is asked into mock mode, so nothing is left to undo.
  if (auto unusable = unusable_log(path)) return std::unexpected(std::move(*unusable));
  if (!s.running->load()) {
    if (auto started = start(); !started) return std::unexpected(std::move(started.error()));
  }
  if (s.mock_thread) {
    // A finished stream already queued its own failure, so its outcome goes unused.
    request_mock_stop();
    auto collected = collect_mock_stream(/*interruptible=*/true);
    if (!collected && collected.error().kind == ClientError::Kind::Interrupted) {
      return std::unexpected(std::move(collected.error()));
    }
  }

  if (auto sent = send_command(core::build_command(core::CommandId::StartMockMode)); !sent) {
    return std::unexpected(std::move(sent.error()));
  }
  auto ack = exchange(core::ResponseKind::MockAck, *start_timeout);
  if (!ack) return std::unexpected(std::move(ack.error()));
  if (!*ack) {
    return std::unexpected(make_error(ClientError::Kind::MockAckTimeout));
  }
  if (!std::get<core::MockAck>(**ack).success) {
    return std::unexpected(make_error(ClientError::Kind::MockRejected));
  }

  if (!s.mock_stop) s.mock_stop = std::make_shared<StopSignal>();
  s.mock_stop->reset();
  s.mock_file_call = std::make_shared<std::atomic<std::int64_t>>(0);
  auto handle = JoinHandle<LogReplayResult>::spawn(
      [inputs = LogReplayInputs{
           .log_path = std::move(path),
           .realtime = realtime,
           .speed = speed,
           .chunk_size = chunk_size,
           .cancel_on_finish = cancel_on_finish,
           .stop = s.mock_stop,
           .file_call_since = s.mock_file_call,
           .mock_data_tx = s.mock_data_tx,
           .command_tx = s.command_tx,
           .error_tx = s.error_tx,
           .clock = s.clock,
       }]() mutable { return run_log_replay(std::move(inputs)); });
  if (!handle) return std::unexpected(std::move(handle.error()));
  s.mock_thread.emplace(std::move(*handle));
  return {};
}

std::expected<std::optional<std::uint64_t>, ClientError> DeviceClient::stop_mock_stream(
    bool cancel_device, bool block) {
  auto& s = *state_;
  request_mock_stop();
  // No acknowledgement is awaited; with no reader left to write it, the cancel is moot.
  if (cancel_device) s.command_tx.send(core::build_command(core::CommandId::Cancel));
  if (!s.mock_thread) return std::optional<std::uint64_t>{};
  // Without `block` a thread still running is left to end on its own; it has been told to.
  if (!block && !s.mock_thread->is_finished()) return std::optional<std::uint64_t>{};
  return collect_mock_stream(/*interruptible=*/true);
}

bool DeviceClient::is_mock_streaming() const {
  return state_->mock_thread && !state_->mock_thread->is_finished();
}

}  // namespace tyrn::client
