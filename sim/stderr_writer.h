// Standard error written without ever waiting for its reader, so a full pipe or a stalled
// terminal on standard error cannot stop the board.
//
// Threads: the simulator runs on one thread; the writer belongs to the main loop.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "client/fd.h"

namespace tyrn::sim {

class StderrWriter {
 public:
  // A pipe or terminal on standard error is opened once more, non-blocking: a description of
  // our own, so the mode of one we share (with the shell, or the parent's own output) stays as
  // it was. Anything else, or when that open fails, is written through descriptor 2 itself, a
  // piece at a time and only while it polls writable.
  static StderrWriter open();

  // Writes as much of `text` as the reader takes now: the byte count (0 when it has no room),
  // or an error text when standard error is gone or broken.
  std::expected<std::size_t, std::string> write_some(std::string_view text);

  // Waits until the reader has room, at most until `deadline`; whether it has.
  bool wait_writable(std::chrono::steady_clock::time_point deadline);

 private:
  explicit StderrWriter(client::Fd own) : own_(std::move(own)) {}
  int fd() const;

  client::Fd own_;  // empty: descriptor 2, written only when it polls writable
};

}  // namespace tyrn::sim
