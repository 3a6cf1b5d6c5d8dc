// Shared helpers for the client tests: wire frames as the device sends them, a
// scriptable link, and a mock client whose link state the test can see.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../core/wire_bytes.h"
#include "client/device_client.h"
#include "client/mock_serial.h"
#include "client/os_error.h"
#include "client/serial_link.h"
#include "core/framed_packet.h"
#include "core/tyrn_packets.h"
#include "core/utils.h"
#include "eventually.h"

namespace tyrn::client::testing {

using core::Bytes;
using core::testing::concat;

// A data payload whose timestamp identifies the packet; level attitude (w = 1).
inline Bytes data_payload(double timestamp, float temperature = 21.5f) {
  return core::encode_data_payload({.timestamp_seconds = timestamp,
                                    .temperature_celsius = temperature,
                                    .pressure_pascals = 101325.0f,
                                    .raw_acceleration_z_gs = 1.0f,
                                    .raw_angular_rate_x_deg_per_s = 0.5f,
                                    .raw_angular_rate_y_deg_per_s = -0.5f,
                                    .raw_angular_rate_z_deg_per_s = 0.25f,
                                    .magnetic_field_x_microteslas = 20.0f,
                                    .magnetic_field_y_microteslas = -5.0f,
                                    .magnetic_field_z_microteslas = 40.0f,
                                    .est_position_z_meters = 12.0f,
                                    .est_velocity_z_meters_per_s = 0.5f,
                                    .est_quaternion_w = 1.0f});
}

inline Bytes data_frame(double timestamp) {
  return core::FramedPacket::make(core::HEADER_DATA, 0, data_payload(timestamp)).to_bytes();
}

inline Bytes response_frame(std::uint16_t identifier, Bytes payload) {
  return core::FramedPacket::make(core::HEADER_RESPONSE, identifier, std::move(payload)).to_bytes();
}

inline Bytes device_info_payload(std::uint64_t id, std::string version = "1.2.3") {
  Bytes payload;
  core::write_u64_le(payload, id);
  version.resize(8, '\0');
  payload.insert(payload.end(), version.begin(), version.end());
  return payload;
}

inline Bytes calibration_payload(float first) {
  Bytes payload;
  for (int i = 0; i < 36; ++i) core::write_f32_le(payload, first + static_cast<float>(i));
  return payload;
}

inline Bytes ack_payload(bool success) {
  return Bytes{static_cast<std::uint8_t>(success ? 1 : 0)};
}

// The failure text of `result`, or a marker when it succeeded.
template <class Result>
std::string error_text(const Result& result) {
  return result ? std::string("<succeeded>") : result.error().message;
}

// A mock client with its link state in view.
struct MockRig {
  std::shared_ptr<MockLinkState> state;
  std::unique_ptr<DeviceClient> client;
  std::unique_ptr<MockDeviceHandle> handle;

  MockRig() : state(std::make_shared<MockLinkState>()) {
    client = DeviceClient::from_link(std::make_unique<MockSerialPort>(state));
    handle = std::make_unique<MockDeviceHandle>(state);
  }

  bool to_client_empty() {
    std::lock_guard lock(state->to_client_mutex);
    return state->to_client.empty();
  }

  // Everything the client has written so far, taken off the link.
  Bytes take_written() {
    std::lock_guard lock(state->from_client_mutex);
    Bytes bytes(state->from_client.begin(), state->from_client.end());
    state->from_client.clear();
    return bytes;
  }

  // Waits until the reader has delivered everything injected so far and written every
  // command queued so far. Once the link is drained a marker data frame goes in; the
  // reader has finished every earlier turn when the marker comes out of
  // get_data_packets. A second marker covers commands queued while the turn that read
  // the first one was already past its writes. Returns the packets before the markers.
  std::vector<core::TYRNDataPacket> settle() {
    std::vector<core::TYRNDataPacket> before;
    for (double marker : {-1.0, -2.0}) {
      EXPECT_TRUE(eventually([&] { return to_client_empty(); }));
      handle->inject_bytes(data_frame(marker));
      bool seen = false;
      const auto end = WallClock::now() + std::chrono::seconds(2);
      while (!seen && WallClock::now() < end) {
        auto packets = client->get_data_packets(true, 1.0);
        if (!packets) continue;
        for (const auto& packet : *packets) {
          if (packet.timestamp_seconds == marker) {
            seen = true;
          } else {
            before.push_back(packet);
          }
        }
      }
      EXPECT_TRUE(seen) << "marker packet never arrived";
    }
    return before;
  }
};

// A link whose reads, writes and failures the test scripts; it counts how it is used so
// that a test can tell it is the same link after a stop/start cycle. A read waits, as a
// real link does, until a scripted chunk or failure is there or the link is woken.
// A link failure the system reported as `errnum`, in its words.
inline LinkError system_link_error(int errnum) {
  return LinkError{LinkError::Kind::Other, os_error_text(errnum), errnum};
}
// The far end went away.
inline LinkError hang_up() {
  return LinkError{LinkError::Kind::Disconnected, "Serial port disconnected"};
}
// A failure without an errno, told by its text.
inline LinkError link_error(std::string text) {
  return LinkError{LinkError::Kind::Other, std::move(text)};
}

struct ScriptedLinkControl {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<Bytes> reads;                // returned one per read
  std::optional<LinkError> read_failure;  // once the reads above are gone, every read fails
  std::optional<LinkError> write_failure;
  Bytes written;
  int flushes = 0;
  int read_calls = 0;
  int empty_reads = 0;  // reads ended by a wake-up alone
  bool woken = false;
  bool idle = false;  // a read waits with nothing scripted: every earlier read was delivered
  // Plays the device: runs under the lock after each write, with what was written, and may
  // script reads or failures in answer.
  std::function<void(ScriptedLinkControl&, const Bytes&)> on_write;
  // Thrown by the next read, to stand in for memory running out inside the reader.
  bool throw_bad_alloc = false;

  // Runs `change` under the lock and lets a waiting read see it.
  template <class F>
  void update(F change) {
    {
      std::lock_guard lock(mutex);
      change();
    }
    changed.notify_all();
  }
};

class ScriptedLink final : public SerialLink {
 public:
  explicit ScriptedLink(std::shared_ptr<ScriptedLinkControl> control)
      : control_(std::move(control)), wakeup_(std::make_shared<ScriptedWakeup>(control_)) {}

  std::expected<std::size_t, LinkError> read(std::span<std::uint8_t> buffer) override {
    std::unique_lock lock(control_->mutex);
    ++control_->read_calls;
    const auto ready = [&] {
      return control_->read_failure || !control_->reads.empty() || control_->woken ||
             control_->throw_bad_alloc;
    };
    control_->idle = !ready();
    control_->changed.notify_all();
    control_->changed.wait(lock, ready);
    control_->idle = false;
    control_->woken = false;
    if (control_->throw_bad_alloc) throw std::bad_alloc();
    if (control_->reads.empty()) {
      if (control_->read_failure) {
        return std::unexpected(*control_->read_failure);
      }
      ++control_->empty_reads;
      return 0;
    }
    auto& front = control_->reads.front();
    const std::size_t count = std::min(buffer.size(), front.size());
    std::copy_n(front.begin(), count, buffer.begin());
    front.erase(front.begin(), front.begin() + static_cast<std::ptrdiff_t>(count));
    if (front.empty()) control_->reads.pop_front();
    return count;
  }

  std::expected<void, LinkError> write_all(std::span<const std::uint8_t> bytes) override {
    std::lock_guard lock(control_->mutex);
    if (control_->write_failure) {
      return std::unexpected(*control_->write_failure);
    }
    control_->written.insert(control_->written.end(), bytes.begin(), bytes.end());
    if (control_->on_write) control_->on_write(*control_, Bytes(bytes.begin(), bytes.end()));
    control_->changed.notify_all();
    return {};
  }

  std::expected<void, LinkError> flush() override {
    std::lock_guard lock(control_->mutex);
    ++control_->flushes;
    return {};
  }

  std::expected<void, LinkError> set_data_terminal_ready(bool) override { return {}; }
  WakeupPtr wakeup() const override { return wakeup_; }

 private:
  struct ScriptedWakeup final : Wakeup {
    explicit ScriptedWakeup(std::shared_ptr<ScriptedLinkControl> c) : control(std::move(c)) {}
    void wake() noexcept override {
      control->update([&] { control->woken = true; });
    }
    std::shared_ptr<ScriptedLinkControl> control;
  };

  std::shared_ptr<ScriptedLinkControl> control_;
  WakeupPtr wakeup_;
};

}  // namespace tyrn::client::testing
