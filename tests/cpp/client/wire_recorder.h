// A mock client whose written frames the test sees whole and in order.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "client/device_client.h"
#include "client/mock_serial.h"
#include "core/framed_packet.h"
#include "core/utils.h"
#include "eventually.h"

namespace tyrn::client::stream_testing {

using testing::eventually;
using testing::seconds_between;
using testing::WallClock;

struct WrittenFrame {
  core::FramedPacket frame;
  core::Bytes bytes;  // as written on the link
};

class WireRecorder {
 public:
  explicit WireRecorder(Clock& clock = monotonic_clock())
      : state(std::make_shared<MockLinkState>()) {
    client = DeviceClient::from_link(std::make_unique<MockSerialPort>(state), clock);
    handle = std::make_unique<MockDeviceHandle>(state);
  }

  // Takes what the client wrote since the last call and cuts it into frames. Returns how
  // many frames have been seen in all.
  std::size_t poll() {
    core::Bytes fresh;
    {
      std::lock_guard lock(state->from_client_mutex);
      fresh.assign(state->from_client.begin(), state->from_client.end());
      state->from_client.clear();
    }
    std::lock_guard lock(mutex_);
    pending_.insert(pending_.end(), fresh.begin(), fresh.end());
    std::size_t used = 0;
    while (pending_.size() - used >= core::FRAME_OVERHEAD) {
      const core::ByteView rest = core::ByteView(pending_).subspan(used);
      const std::size_t size = core::read_u32_le(rest.subspan(4)) + core::FRAME_OVERHEAD;
      if (rest.size() < size) break;
      auto frame = core::FramedPacket::from_bytes(rest.first(size));
      if (!frame) {
        ADD_FAILURE() << "client wrote a broken frame: " << core::to_debug_string(frame.error());
        pending_.clear();
        return frames_.size();
      }
      frames_.push_back({std::move(*frame), core::Bytes(rest.begin(), rest.begin() + size)});
      used += size;
    }
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(used));
    return frames_.size();
  }

  std::vector<WrittenFrame> frames() {
    poll();
    std::lock_guard lock(mutex_);
    return frames_;
  }

  std::vector<std::uint16_t> identifiers() {
    std::vector<std::uint16_t> ids;
    for (const auto& written : frames()) ids.push_back(written.frame.identifier);
    return ids;
  }

  // Waits until `done(frames)` holds, looking again whenever the client writes; false
  // after `limit`.
  bool wait_until(const std::function<bool(const std::vector<WrittenFrame>&)>& done,
                  std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    const auto end = WallClock::now() + limit;
    for (;;) {
      poll();
      {
        std::lock_guard lock(mutex_);
        if (done(frames_)) return true;
      }
      if (WallClock::now() > end || !wait_for_writes(end)) return false;
    }
  }

  // Waits until the client has written something not yet taken, or until `end`. False
  // when `end` came first.
  bool wait_for_writes(WallClock::time_point end) {
    std::unique_lock lock(state->from_client_mutex);
    return state->from_client_ready.wait_until(lock, end,
                                               [&] { return !state->from_client.empty(); });
  }

  // Waits for a frame with `identifier`, at index `from` or later; its index.
  std::optional<std::size_t> wait_for_identifier(
      std::uint16_t identifier, std::size_t from = 0,
      std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) {
    std::optional<std::size_t> found;
    wait_until(
        [&](const std::vector<WrittenFrame>& frames) {
          for (std::size_t i = from; i < frames.size(); ++i) {
            if (frames[i].frame.identifier == identifier) {
              found = i;
              return true;
            }
          }
          return false;
        },
        limit);
    return found;
  }

  std::shared_ptr<MockLinkState> state;
  std::unique_ptr<DeviceClient> client;
  std::unique_ptr<MockDeviceHandle> handle;

 private:
  std::mutex mutex_;
  core::Bytes pending_;
  std::vector<WrittenFrame> frames_;
};

}  // namespace tyrn::client::stream_testing
