/*
 * Decides which faults hit each frame and command, from the fault settings and a seeded generator.
 * Command faults depend only on the identifier and its arrival count. Drops, corruption and noise
 * each draw from the generator, so the same seed and the same sequence of calls repeat the same
 * faults.
 */
#include "sim/fault_injector.h"

namespace tyrn::sim {

namespace {

constexpr int MAX_GARBAGE_BYTES = 16;

}  // namespace

CommandFault FaultInjector::command_fault(std::uint16_t identifier, std::uint64_t arrival) const {
  // Never answering wins when an identifier is in both this set and the reject set.
  if (settings_.never_answer.contains(identifier) ||
      settings_.never_answer_nth.contains({identifier, arrival})) {
    return CommandFault::NeverAnswer;
  }
  if (settings_.reject.contains(identifier)) return CommandFault::Reject;
  return CommandFault::None;
}

// A fraction at or below 0, or at or above 1, returns without a draw, so a fault that is off or
// always on leaves the random sequence untouched.
bool FaultInjector::chance(double fraction) {
  if (fraction <= 0.0) return false;
  if (fraction >= 1.0) return true;
  return std::uniform_real_distribution<double>(0.0, 1.0)(random_) < fraction;
}

bool FaultInjector::drop_data_frame() {
  return chance(settings_.drop_fraction);
}

bool FaultInjector::corrupt_data_frame(core::Bytes& wire_bytes) {
  if (wire_bytes.empty() || !chance(settings_.corrupt_fraction)) return false;
  const std::size_t position =
      std::uniform_int_distribution<std::size_t>(0, wire_bytes.size() - 1)(random_);
  // A non-zero mask always changes the byte; CRC-16 catches every single-byte error.
  wire_bytes[position] ^=
      static_cast<std::uint8_t>(std::uniform_int_distribution<int>(1, 255)(random_));
  return true;
}

core::Bytes FaultInjector::garbage() {
  // Half of the calls with garbage on return nothing; the others return 1 to 16 random bytes.
  if (!settings_.garbage || !chance(0.5)) return {};
  const int count = std::uniform_int_distribution<int>(1, MAX_GARBAGE_BYTES)(random_);
  core::Bytes noise(static_cast<std::size_t>(count));
  std::uniform_int_distribution<int> byte(0, 255);
  for (auto& value : noise) value = static_cast<std::uint8_t>(byte(random_));
  return noise;
}

}  // namespace tyrn::sim
