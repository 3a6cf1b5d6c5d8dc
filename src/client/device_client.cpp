// Client core: building, starting and stopping the reader, telemetry read-out and
// background failure reports.
#include "client/device_client.h"

#include <new>
#include <utility>

#include "client/device_client_state.h"
#include "client/reader_loop.h"

namespace tyrn::client {
namespace {

// The reader's inputs as one move-assignable task, so that a thread that cannot be
// created hands everything back to the client.
struct ReaderTask {
  ReaderInputs inputs;
  SerialLinkPtr operator()() { return run_reader(std::move(inputs)); }
};

// Replaces a receiver that a reader took with a fresh channel; the old sender goes with
// whatever was still queued on it.
template <class T>
void renew_channel(Sender<T>& tx, std::optional<Receiver<T>>& rx, const WakeupPtr& wakeup) {
  if (rx) return;
  auto [new_tx, new_rx] = channel<T>({.wakeup = wakeup});
  tx = std::move(new_tx);
  rx.emplace(std::move(new_rx));
}

}  // namespace

DeviceClient::DeviceClient(std::unique_ptr<State> state) : state_(std::move(state)) {}

std::unique_ptr<DeviceClient> DeviceClient::from_link(SerialLinkPtr link, Clock& clock) {
  auto state = std::make_unique<State>();
  state->clock = &clock;
  state->reader_wakeup = link->wakeup();
  auto [data_tx, data_rx] = channel<core::TYRNDataPacket>({.wakeup = state->telemetry_ready});
  // Replies nobody claims (a reboot's acknowledgement, a flood of unsolicited ones) must not
  // pile up for the client's lifetime.
  auto [response_tx, response_rx] = channel<core::Response>({.limit = MAX_PENDING_RESPONSES});
  auto [error_tx, error_rx] = channel<ClientError>();
  // A frame queued for the device wakes the reader, which then writes it at once.
  auto [command_tx, command_rx] = channel<core::FramedPacket>({.wakeup = state->reader_wakeup});
  auto [mock_data_tx, mock_data_rx] = channel<core::FramedPacket>({.wakeup = state->reader_wakeup});
  state->data_rx = std::move(data_rx);
  state->response_rx = std::move(response_rx);
  state->error_rx = std::move(error_rx);
  state->data_tx = std::move(data_tx);
  state->response_tx = std::move(response_tx);
  state->error_tx = std::move(error_tx);
  state->command_tx = std::move(command_tx);
  state->mock_data_tx = std::move(mock_data_tx);
  state->command_rx.emplace(std::move(command_rx));
  state->mock_data_rx.emplace(std::move(mock_data_rx));
  state->port = std::move(link);
  return std::unique_ptr<DeviceClient>(new DeviceClient(std::move(state)));
}

DeviceClient::~DeviceClient() {
  // stop() goes through every step even when a wait fails, so every thread has been
  // told to end and has been waited for; nothing is left to report to.
  try {
    (void)stop();
  } catch (const std::bad_alloc&) {
    // Only renewing the channels allocates, after every thread has ended; the client is
    // going, so nothing would have used them.
  }
}

std::expected<void, ClientError> DeviceClient::start() {
  auto& s = *state_;
  if (s.reader_thread) return {};
  if (!s.port) return {};

  ReaderTask task{ReaderInputs{
      .link = std::move(s.port),
      .command_rx = std::move(*s.command_rx),
      .mock_data_rx = std::move(*s.mock_data_rx),
      .data_tx = s.data_tx,
      .response_tx = s.response_tx,
      .error_tx = s.error_tx,
      .running = s.running,
      .calibration_listener = s.calibration_listener,
  }};
  s.command_rx.reset();
  s.mock_data_rx.reset();
  s.running->store(true);

  auto handle = JoinHandle<SerialLinkPtr>::spawn_keeping(task);
  if (!handle) {
    // Nothing was handed over: the client is as it was before the call.
    s.running->store(false);
    s.port = std::move(task.inputs.link);
    s.command_rx.emplace(std::move(task.inputs.command_rx));
    s.mock_data_rx.emplace(std::move(task.inputs.mock_data_rx));
    return std::unexpected(std::move(handle.error()));
  }
  s.reader_thread.emplace(std::move(*handle));
  return {};
}

std::expected<void, ClientError> DeviceClient::stop() {
  auto& s = *state_;
  std::optional<ClientError> first_failure;
  const auto note = [&](ClientError error) {
    if (!first_failure) first_failure = std::move(error);
  };

  request_mock_stop();
  if (auto collected = collect_mock_stream(/*interruptible=*/false); !collected) {
    // The caller cannot be told now; the next check reports how the stream ended.
    if (collected.error().kind == ClientError::Kind::JoinFailed) {
      note(std::move(collected.error()));
    } else {
      s.error_tx.send(std::move(collected.error()));
    }
  }

  if (s.calibration_thread) (void)stop_calibration_listener();

  s.running->store(false);
  s.reader_wakeup->wake();

  if (s.reader_thread) {
    auto handle = std::move(*s.reader_thread);
    s.reader_thread.reset();
    auto joined = std::move(handle).join();
    if (!joined) {
      note(std::move(joined.error()));
    } else if (*joined) {
      // An abnormal end lost the link; otherwise it comes back here.
      s.port = std::move(**joined);
    }
  }

  renew_channel(s.command_tx, s.command_rx, s.reader_wakeup);
  renew_channel(s.mock_data_tx, s.mock_data_rx, s.reader_wakeup);
  // A reader that ended on a failure closed these; the next reader feeds them again.
  s.data_rx.reopen();
  s.response_rx.reopen();

  if (first_failure) return std::unexpected(std::move(*first_failure));
  return {};
}

std::shared_ptr<ReadySignal> DeviceClient::telemetry_signal() const {
  return state_->telemetry_ready;
}

bool DeviceClient::is_running() const {
  return state_->running->load();
}

std::expected<void, ClientError> DeviceClient::ensure_ok() {
  if (auto failure = take_background_failure()) return std::unexpected(std::move(*failure));
  return {};
}

std::optional<ClientError> DeviceClient::take_background_failure() {
  auto failure = state_->error_rx.try_recv();
  if (!failure) return std::nullopt;
  return std::move(*failure);
}

ClientError DeviceClient::reader_ended(ClientError otherwise) {
  // A reader that ended on a failure sends nothing more, so waiting out the deadline would
  // only hide a dead link: its failure is the answer now. The failure is normally there, as
  // the reader queues it before it closes its channels.
  if (auto failure = take_background_failure()) return std::move(*failure);
  return otherwise;
}

std::expected<std::vector<core::TYRNDataPacket>, ClientError> DeviceClient::get_data_packets(
    bool block, double timeout_seconds) {
  auto held = hold_data_packets(block, duration_from_secs(timeout_seconds));
  if (!held) return std::unexpected(std::move(held.error()));
  std::vector<core::TYRNDataPacket> packets(held->get().begin(), held->get().end());
  release_data_packets();
  return packets;
}

std::expected<std::reference_wrapper<const std::deque<core::TYRNDataPacket>>, ClientError>
DeviceClient::hold_data_packets(bool block, const std::expected<Duration, ClientError>& wait) {
  auto& s = *state_;
  if (auto ok = ensure_ok(); !ok) return std::unexpected(std::move(ok.error()));

  if (block) {
    if (!wait) return std::unexpected(wait.error());
    // Packets still held from a read-out that failed come first and need no waiting.
    // wait_for waits without a deadline when now plus the time-out is not representable.
    if (s.held_packets.empty()) {
      if (auto waited = s.data_rx.wait_for(*wait); !waited) {
        if (waited.error() == RecvError::Interrupted) {
          return std::unexpected(make_error(ClientError::Kind::Interrupted));
        }
        auto timed_out = make_error(ClientError::Kind::ChannelTimeout);
        if (waited.error() == RecvError::Closed) return std::unexpected(reader_ended(timed_out));
        return std::unexpected(std::move(timed_out));
      }
    }
  }
  s.data_rx.take_all_into(s.held_packets);
  return std::cref(s.held_packets);
}

void DeviceClient::release_data_packets() {
  state_->held_packets.clear();
}

std::expected<void, ClientError> DeviceClient::exit_context() {
  (void)stop_mock_stream(/*cancel_device=*/true, /*block=*/true);
  return stop();
}

}  // namespace tyrn::client
