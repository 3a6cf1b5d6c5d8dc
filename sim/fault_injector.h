// Deliberate faults for tests: lost and damaged telemetry, line noise, and commands that go
// unanswered or are refused.
//
// Threads: the simulator runs on one thread; the injector and its random source belong to the main
// loop.
#pragma once

#include <cstdint>
#include <random>
#include <set>
#include <utility>

#include "core/framed_packet.h"

namespace tyrn::sim {

struct FaultSettings {
  double corrupt_fraction = 0.0;  // of data frames, each with one byte changed
  double drop_fraction = 0.0;     // of data frames, never sent
  bool garbage = false;           // random bytes before some frames
  std::set<std::uint16_t> never_answer;
  // (identifier, n): only the n-th command of that identifier goes unanswered, counting from 1.
  std::set<std::pair<std::uint16_t, std::uint64_t>> never_answer_nth;
  std::set<std::uint16_t> reject;
};

enum class CommandFault {
  None,
  NeverAnswer,  // neither carried out nor answered
  Reject,       // not carried out, answered with a 00 acknowledgement
};

class FaultInjector {
 public:
  FaultInjector(FaultSettings settings, std::uint64_t seed)
      : settings_(std::move(settings)), random_(seed) {}

  const FaultSettings& settings() const { return settings_; }

  // `arrival` counts the commands of this identifier received so far, this one included.
  CommandFault command_fault(std::uint16_t identifier, std::uint64_t arrival) const;

  // Whether the next data frame is lost on the way.
  bool drop_data_frame();
  // Changes one byte of some data frames' wire bytes; true when it did.
  bool corrupt_data_frame(core::Bytes& wire_bytes);
  // Noise to send ahead of the next frame; empty unless garbage is on.
  core::Bytes garbage();

 private:
  bool chance(double fraction);

  FaultSettings settings_;
  std::mt19937_64 random_;
};

}  // namespace tyrn::sim
