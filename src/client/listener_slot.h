// The calibration listener's slot: an optional telemetry sender behind a reader-writer
// lock.
//
// Threads: the reader thread takes the shared side once per batch of telemetry packets; the
// calibration session takes the exclusive side to install or remove the sender. The slot
// is shared between them by reference counting.
#pragma once

#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>

#include "client/channel.h"
#include "core/tyrn_packets.h"

namespace tyrn::client {

class ListenerSlot {
 public:
  using Slot = std::optional<Sender<core::TYRNDataPacket>>;

  // Puts `next` in the slot (nothing: empties it) and hands back what was there, for the
  // caller to drop outside the lock.
  Slot exchange(Slot next) {
    std::unique_lock lock(mutex_);
    std::swap(slot_, next);
    return next;
  }

  // Sends a copy of each packet to the installed sender, if any; the outcome is ignored.
  template <class Packets>
  void offer_all(const Packets& packets) const {
    std::shared_lock lock(mutex_);
    if (slot_) slot_->send_all(packets);
  }

 private:
  mutable std::shared_mutex mutex_;
  Slot slot_;
};

}  // namespace tyrn::client
