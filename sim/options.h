// The simulator's command line.
//
// Threads: parsing is pure and reentrant; it runs once, on the main thread, at start.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "sim/device_state.h"
#include "sim/fault_injector.h"
#include "sim/motion_model.h"
#include "sim/sensor_model.h"

namespace tyrn::sim {

struct SimOptions {
  MotionProfile profile = MotionProfile::Rest;
  std::optional<std::string> link_path;
  std::optional<std::string> status_file;
  std::optional<double> duration_seconds;
  std::optional<double> close_after_seconds;
  std::optional<double> repeat_seconds;  // the flight profile flies again this often
  bool wait_for_client = false;          // the motion starts when a client first opens the port
  std::uint64_t seed = 1;
  double reboot_seconds = 0.5;
  double magnetometer_noise_microteslas = 0.3;
  MagnetometerDistortion distortion;
  ImuErrors imu_errors;
  FaultSettings faults;
  DeviceIdentity identity;
  DeviceSettings settings;  // the starting frequency comes from --frequency
  bool show_help = false;
};

// Parses argv; the error text is meant for standard error, followed by the usage.
std::expected<SimOptions, std::string> parse_options(int argc, char** argv);

std::string usage_text(const char* program);

}  // namespace tyrn::sim
