/*
 * Builds both waits from one seconds value: a saturating millisecond link bound and a checked
 * telemetry duration.
 */
#include "client/client_timeout.h"

#include <cstdint>
#include <limits>

namespace tyrn::client {
namespace {

Duration link_timeout(double seconds) {
  const double millis = seconds * 1000.0;
  if (!(millis > 0.0)) return Duration{};
  // 2^64: at or above it the cast would overflow, so the bound saturates.
  if (millis >= 18446744073709551616.0) {
    return Duration::from_millis(std::numeric_limits<std::uint64_t>::max());
  }
  return Duration::from_millis(static_cast<std::uint64_t>(millis));
}

}  // namespace

ClientTimeout client_timeout(double seconds) {
  return ClientTimeout{link_timeout(seconds), duration_from_secs(seconds)};
}

}  // namespace tyrn::client
