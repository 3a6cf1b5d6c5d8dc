// Where status reports go: standard error, or a file replaced atomically. Publishing never
// waits for a reader; a report the reader has no room for is dropped and counted, and the
// count goes out in the reports that follow.
//
// Threads: the simulator runs on one thread; reports are published from the main loop.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "sim/stderr_writer.h"

namespace tyrn::sim {

class StatusOutput {
 public:
  // To the file at `path`, or to standard error when there is none.
  explicit StatusOutput(std::optional<std::string> path);

  // Publishes one report (a line without its newline). The error text is for a status file
  // that could not be written; standard error has nowhere else to say it failed.
  std::expected<void, std::string> publish(const std::string& line);

  // Writes more of a report that the reader took only part of. Called on every turn of the
  // main loop, so a report finishes before the next one starts and no two lines run together.
  void flush();

  // The last report: as publish, but waits up to `patience` for a reader who is behind.
  std::expected<void, std::string> publish_last(const std::string& line,
                                                std::chrono::steady_clock::duration patience);

  // Reports lost so far.
  std::uint64_t dropped() const { return dropped_; }

 private:
  std::expected<void, std::string> replace_file(const std::string& text);
  void flush_until(std::chrono::steady_clock::time_point deadline);

  std::optional<std::string> path_;
  std::optional<StderrWriter> stderr_;  // present when there is no path
  std::string unfinished_;  // the tail of a report the reader took only part of; at most one
  std::uint64_t dropped_ = 0;
};

}  // namespace tyrn::sim
