// Bytes waiting to be written to the port, so a slow host never blocks the simulator.
//
// Threads: the simulator runs on one thread; the queue is filled and drained by the main loop.
#pragma once

#include <cstddef>
#include <expected>
#include <string>

#include "core/utils.h"
#include "sim/pty_device.h"

namespace tyrn::sim {

class OutputQueue {
 public:
  void append(core::ByteView bytes) { pending_.insert(pending_.end(), bytes.begin(), bytes.end()); }
  std::size_t size() const { return pending_.size() - written_; }
  bool empty() const { return size() == 0; }

  // Writes what the terminal takes now; the rest waits for the next call.
  std::expected<void, std::string> flush_to(PtyDevice& pty);

 private:
  core::Bytes pending_;
  std::size_t written_ = 0;
};

}  // namespace tyrn::sim
