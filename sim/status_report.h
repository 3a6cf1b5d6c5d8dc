// The status report: one line of JSON telling what crossed the wire and what the board holds.
//
// Threads: building a report is pure and reentrant; the main loop calls it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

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
  const ImuModel& imu;
  double motion_seconds;  // how far the motion has gone, which the gyroscope's drift follows
  MotionProfile profile;
  std::optional<std::string_view> face;  // the faces profile's face now
  const std::string& slave_path;
  double elapsed_seconds;
  bool rebooting;
  std::uint64_t status_reports_dropped;
  std::span<const TrueFlight> flights;  // flown so far, on the board's clock
};

// The report as one line, without the newline.
std::string status_json(const StatusSnapshot& snapshot);

}  // namespace tyrn::sim
