// An in-process device: a link whose far end is played by a script through a handle.
//
// Threads: the client's reader thread uses the MockSerialPort; the script's thread uses
// the MockDeviceHandle. They meet only in MockLinkState, whose parts each have a lock.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>

#include "client/client_error.h"
#include "client/device_client.h"
#include "client/duration.h"
#include "client/serial_link.h"
#include "core/utils.h"

namespace tyrn::client {

struct MockLinkState {
  std::mutex to_client_mutex;
  std::condition_variable to_client_ready;  // bytes injected, or the reader woken
  std::deque<std::uint8_t> to_client;       // injected, not yet read by the client
  bool woken = false;                       // a wake-up the reader has not seen yet
  std::mutex from_client_mutex;
  std::condition_variable from_client_ready;  // the client wrote something
  std::deque<std::uint8_t> from_client;       // written by the client, not yet taken
};

// The client's side: a read waits until the handle injects bytes or the link is woken.
class MockSerialPort final : public SerialLink {
 public:
  explicit MockSerialPort(std::shared_ptr<MockLinkState> state);
  std::expected<std::size_t, LinkError> read(std::span<std::uint8_t> buffer) override;
  std::expected<void, LinkError> write_all(std::span<const std::uint8_t> bytes) override;
  std::expected<void, LinkError> flush() override;
  std::expected<void, LinkError> set_data_terminal_ready(bool level) override;
  WakeupPtr wakeup() const override { return wakeup_; }

 private:
  std::shared_ptr<MockLinkState> state_;
  WakeupPtr wakeup_;
};

// The device's side.
class MockDeviceHandle {
 public:
  explicit MockDeviceHandle(std::shared_ptr<MockLinkState> state);

  // Queues one response frame (HEADER_RESPONSE, any identifier and payload) for the client.
  void inject_response(std::uint16_t identifier, core::ByteView payload);

  // Identifier of the next whole frame the client wrote; absent after `timeout_seconds`.
  // Bytes that do not form a valid frame fail with the frame error's debug text and stay.
  std::expected<std::optional<std::uint16_t>, ClientError> wait_for_command_identifier(
      double timeout_seconds);

  // Raw access for tests: queue bytes for the client as if the device sent them.
  void inject_bytes(core::ByteView bytes);

 private:
  std::shared_ptr<MockLinkState> state_;
  // Recursive: the caller's interrupt runs while a wait holds it, and what it runs (a Python
  // signal handler) may wait on this handle again; each wait reads pending_ afresh after it.
  std::recursive_mutex pending_mutex_;
  core::Bytes pending_;
};

struct MockPair {
  std::unique_ptr<DeviceClient> client;
  std::unique_ptr<MockDeviceHandle> handle;
};

// A stopped client over a fresh mock link, and its handle. Unlike a port's, a mock client's
// `timeout.wait` must hold a duration: its failure fails the call.
std::expected<MockPair, ClientError> new_mock(const ClientTimeout& timeout);

}  // namespace tyrn::client
