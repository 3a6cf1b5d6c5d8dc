// The in-process device link and the handle through which a script plays the device.
#include "client/mock_serial.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "core/framed_packet.h"

namespace tyrn::client {

namespace {

// Ends the reader's wait in MockSerialPort::read.
class MockWakeup final : public Wakeup {
 public:
  // The wakeup holds its own share of the link state, so calling it stays valid for as long as the
  // wakeup pointer lives, even after the port is gone.
  explicit MockWakeup(std::shared_ptr<MockLinkState> state) : state_(std::move(state)) {}
  void wake() noexcept override {
    {
      // The flag is set under the same mutex the reader waits with, so a wake that falls between
      // the reader's predicate check and its sleep is not lost.
      std::lock_guard lock(state_->to_client_mutex);
      state_->woken = true;
    }
    state_->to_client_ready.notify_all();
  }

 private:
  std::shared_ptr<MockLinkState> state_;
};

}  // namespace

MockSerialPort::MockSerialPort(std::shared_ptr<MockLinkState> state)
    : state_(std::move(state)), wakeup_(std::make_shared<MockWakeup>(state_)) {}

// Blocks with no timeout until bytes are queued or the link is woken. A wake with nothing queued
// returns 0 bytes.
std::expected<std::size_t, LinkError> MockSerialPort::read(std::span<std::uint8_t> buffer) {
  std::unique_lock lock(state_->to_client_mutex);
  auto& queued = state_->to_client;
  state_->to_client_ready.wait(lock, [&] { return !queued.empty() || state_->woken; });
  // Whoever woke us is served by the reader's next turn, whether bytes came too or not.
  state_->woken = false;
  // Takes at most what fits in the buffer and leaves the rest queued. For example, 10 queued bytes
  // and a 4-byte buffer return 4 and leave 6 for the next read.
  const std::size_t count = std::min(buffer.size(), queued.size());
  const auto end = queued.begin() + static_cast<std::ptrdiff_t>(count);
  std::copy(queued.begin(), end, buffer.begin());
  queued.erase(queued.begin(), end);
  return count;
}

// Appends under the outgoing lock, then notifies any wait_for_command_identifier sleeping on
// from_client_ready.
std::expected<void, LinkError> MockSerialPort::write_all(std::span<const std::uint8_t> bytes) {
  {
    std::lock_guard lock(state_->from_client_mutex);
    state_->from_client.insert(state_->from_client.end(), bytes.begin(), bytes.end());
  }
  state_->from_client_ready.notify_all();
  return {};
}

// The in-memory link has nothing to flush and no control lines, so these always succeed.
std::expected<void, LinkError> MockSerialPort::flush() {
  return {};
}

std::expected<void, LinkError> MockSerialPort::set_data_terminal_ready(bool /*level*/) {
  return {};
}

MockDeviceHandle::MockDeviceHandle(std::shared_ptr<MockLinkState> state)
    : state_(std::move(state)) {}

// Serialises a whole response frame and injects it, so the client parses it like bytes from a real
// port.
void MockDeviceHandle::inject_response(std::uint16_t identifier, core::ByteView payload) {
  const auto frame = core::FramedPacket::make(core::HEADER_RESPONSE, identifier,
                                              core::Bytes(payload.begin(), payload.end()));
  inject_bytes(frame.to_bytes());
}

void MockDeviceHandle::inject_bytes(core::ByteView bytes) {
  {
    std::lock_guard lock(state_->to_client_mutex);
    state_->to_client.insert(state_->to_client.end(), bytes.begin(), bytes.end());
  }
  state_->to_client_ready.notify_all();
}

std::expected<std::optional<std::uint16_t>, ClientError>
MockDeviceHandle::wait_for_command_identifier(double timeout_seconds) {
  // An unusable timeout fails before anything is taken from the client's written bytes.
  auto timeout = duration_from_secs(timeout_seconds);
  if (!timeout) return std::unexpected(std::move(timeout.error()));
  auto deadline = Deadline::after(*timeout);
  if (!deadline) return std::unexpected(std::move(deadline.error()));

  // Held for the whole call, so pending_ is only assembled and consumed by one wait at a time on
  // this thread.
  std::lock_guard pending_lock(pending_mutex_);
  bool first_pass = true;
  for (;;) {
    {
      std::unique_lock lock(state_->from_client_mutex);
      auto& written = state_->from_client;
      // After the first look, sleep until the client writes something or time is up.
      if (!first_pass && written.empty() &&
          !wait_until(state_->from_client_ready, lock, *deadline)) {
        return std::unexpected(make_error(ClientError::Kind::Interrupted));
      }
      first_pass = false;
      pending_.insert(pending_.end(), written.begin(), written.end());
      written.clear();
    }
    // The frame's total size is the little-endian 32-bit length at bytes 4..7 plus FRAME_OVERHEAD,
    // added in 64 bits so it cannot wrap. A length field of 6 means 6 + FRAME_OVERHEAD bytes must
    // be pending.
    if (pending_.size() >= core::FRAME_OVERHEAD) {
      const std::uint64_t frame_size =
          std::uint64_t{core::read_u32_le(core::ByteView(pending_).subspan(4, 4))} +
          core::FRAME_OVERHEAD;
      if (pending_.size() >= frame_size) {
        const auto size = static_cast<std::size_t>(frame_size);
        auto frame = core::FramedPacket::from_bytes(core::ByteView(pending_).first(size));
        if (!frame) {
          // The bytes stay, so every later call reports the same broken frame.
          return std::unexpected(frame_invalid(core::to_debug_string(frame.error())));
        }
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(size));
        return std::optional<std::uint16_t>(frame->identifier);
      }
    }
    // Reached when no whole frame is pending yet; past the deadline the result is absent,
    // otherwise the loop sleeps again.
    if (deadline->passed()) return std::optional<std::uint16_t>{};
  }
}

// The wait timeout is checked before anything is built. Port and handle then share one fresh
// MockLinkState, which is what connects the client to the script.
std::expected<MockPair, ClientError> new_mock(const ClientTimeout& timeout) {
  if (!timeout.wait) return std::unexpected(timeout.wait.error());
  auto state = std::make_shared<MockLinkState>();
  MockPair pair;
  pair.client = DeviceClient::from_link(std::make_unique<MockSerialPort>(state));
  pair.handle = std::make_unique<MockDeviceHandle>(std::move(state));
  return pair;
}

}  // namespace tyrn::client
