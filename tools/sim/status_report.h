// The status report: one line of JSON telling what crossed the wire and what the board holds.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "sim/device_state.h"
#include "sim/motion_model.h"
#include "sim/sensor_model.h"
#include "sim/wire_statistics.h"

namespace tyrn::sim {

struct StatusSnapshot {
  const WireStatistics& statistics;
  const DeviceState& device;
  const MagnetometerDistortion& distortion;
  double magnetometer_noise_microteslas;
  MotionProfile profile;
  const std::string& slave_path;
  double elapsed_seconds;
  bool rebooting;
};

// The report as one line, without the newline.
std::string status_json(const StatusSnapshot& snapshot);

// Writes `line` and a newline to standard error, or replaces `path` with it atomically
// (a temporary file beside it, then a rename), so a reader never sees half a report.
std::expected<void, std::string> publish_status(const std::string& line,
                                                const std::optional<std::string>& path);

}  // namespace tyrn::sim
