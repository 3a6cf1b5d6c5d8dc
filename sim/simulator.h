// The board itself: one loop that waits on the port until the next telemetry tick, answers
// the host's frames and streams telemetry, with the configured faults.
//
// Threads: the simulator runs on one thread, the one that calls run(); signals reach
// it only as flags (signals.h).
#pragma once

#include <signal.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "core/framed_packet.h"
#include "sim/command_reader.h"
#include "sim/device_state.h"
#include "sim/fault_injector.h"
#include "sim/motion_model.h"
#include "sim/open_watch.h"
#include "sim/options.h"
#include "sim/output_queue.h"
#include "sim/pty_device.h"
#include "sim/replayed_sensors.h"
#include "sim/sensor_model.h"
#include "sim/status_output.h"
#include "sim/wire_statistics.h"

namespace tyrn::sim {

class Simulator {
 public:
  Simulator(SimOptions options, PtyDevice pty);

  // Runs until a stop signal, --duration or --close-after; writes the final status report.
  // Returns the process exit status.
  int run(const sigset_t& wait_mask);

  const std::string& slave_path() const { return pty_.slave_path(); }

 private:
  using Clock = std::chrono::steady_clock;

  void emit_telemetry(Clock::time_point tick);
  void handle_frame(const core::FramedPacket& frame, Clock::time_point now);
  void handle_command(const core::FramedPacket& command, Clock::time_point now);
  void handle_mock_frame(const core::FramedPacket& frame);
  void queue_frame(const core::Bytes& wire_bytes);
  void restart_ticks(Clock::time_point epoch, std::uint64_t first_index);
  Clock::time_point next_tick() const;
  void discard_stale_output(Clock::time_point now);
  std::optional<Clock::time_point> deadline() const;
  // Reads what the host sent and handles every complete frame; returns the byte count.
  std::expected<std::size_t, std::string> read_port(Clock::time_point now);
  std::string status_line() const;
  void report_status();
  void report_final_status();

  SimOptions options_;
  PtyDevice pty_;
  DeviceState device_;
  MotionModel motion_;
  FlightTimeline timeline_;  // the truth the status report tells
  SensorModel sensors_;
  ReplayedSensors replayed_;  // what a log replayed in mock mode says instead
  FaultInjector faults_;
  CommandReader reader_;
  OutputQueue output_;
  WireStatistics statistics_;
  StatusOutput status_;

  Clock::time_point start_;
  // The motion's clock: the start, or with --wait-for-client the first open of the port (none
  // yet while it waits, and the board sits still).
  std::optional<Clock::time_point> motion_start_;
  std::optional<OpenWatch> open_watch_;
  Clock::time_point boot_time_;
  std::optional<Clock::time_point> rebooting_until_;
  // Telemetry ticks fall at tick_epoch_ + n / frequency, so a rate never drifts.
  Clock::time_point tick_epoch_;
  std::uint64_t tick_index_ = 0;
  std::uint16_t sequence_ = 0;
  std::optional<Clock::time_point> unread_since_;
};

}  // namespace tyrn::sim
