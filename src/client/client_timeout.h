// The client's one `timeout` argument, converted once when the client is made. It serves
// two waits that want different things of a bad value: the link's bound is never refused,
// the blocking telemetry read refuses it, but only when it runs.
//
// Threads: plain values; the conversion is pure.
#pragma once

#include <expected>

#include "client/client_error.h"
#include "client/duration.h"

namespace tyrn::client {

struct ClientTimeout {
  // Bounds each write to the serial link and its flush: whole milliseconds, truncated;
  // negative and NaN give 0, values too large saturate.
  Duration link;
  // The wait of a blocking telemetry read, or why the seconds are no duration; a read
  // reports that failure after any pending background failure.
  std::expected<Duration, ClientError> wait;
};

ClientTimeout client_timeout(double seconds);

}  // namespace tyrn::client
