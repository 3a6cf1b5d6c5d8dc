// The calibration listener's slot: an optional telemetry sender behind a reader-writer
// lock that remembers whether a holder of its exclusive side ended abnormally.
//
// Threads: the reader thread takes the shared side once per batch of telemetry packets; the
// calibration session takes the exclusive side to install or remove the sender. The slot
// is shared between them by reference counting.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "client/channel.h"
#include "core/tyrn_packets.h"

namespace tyrn::client {

class ListenerSlot {
 public:
  using Slot = std::optional<Sender<core::TYRNDataPacket>>;

  // Runs `f(const Slot&)` under the shared side. False, without running `f`, when the
  // lock is poisoned.
  template <class F>
  bool with_shared(F&& f) const {
    std::shared_lock lock(mutex_);
    if (poisoned_.load(std::memory_order_relaxed)) return false;
    f(static_cast<const Slot&>(slot_));
    return true;
  }

  // Runs `f(Slot&)` under the exclusive side. False, without running `f`, when the lock
  // is poisoned. If `f` throws, the lock becomes poisoned and the exception goes on.
  template <class F>
  bool with_exclusive(F&& f) {
    std::unique_lock lock(mutex_);
    if (poisoned_.load(std::memory_order_relaxed)) return false;
    try {
      f(slot_);
    } catch (...) {
      poisoned_.store(true, std::memory_order_relaxed);
      throw;
    }
    return true;
  }

  // Sends a copy of each packet to the installed sender, if any; the outcome is ignored.
  // A poisoned lock only disables the copy.
  template <class Packets>
  void offer_all(const Packets& packets) const {
    with_shared([&](const Slot& slot) {
      if (slot) slot->send_all(packets);
    });
  }

  bool is_poisoned() const {
    std::shared_lock lock(mutex_);
    return poisoned_.load(std::memory_order_relaxed);
  }

 private:
  mutable std::shared_mutex mutex_;
  std::atomic<bool> poisoned_{false};
  Slot slot_;
};

}  // namespace tyrn::client
