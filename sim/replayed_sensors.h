// The board's sensors while it replays a log in mock mode: the readings of the records it
// receives (core/log_records) take the place of its motion model's, and its estimates of
// altitude, vertical velocity and attitude are worked out from them as a board would:
// attitude from the gyro (levelled by the first acceleration), altitude from the pressure,
// vertical velocity from both.
#pragma once

#include <Eigen/Geometry>
#include <cstdint>
#include <optional>

#include "core/framed_packet.h"
#include "core/log_records.h"
#include "core/tyrn_packets.h"
#include "sim/sensor_model.h"

namespace tyrn::sim {

class ReplayedSensors {
 public:
  // Takes the readings of one mock frame. The log's header frame starts a replay afresh;
  // frames of other identifiers, or too short for their record type, change nothing.
  void apply(const core::FramedPacket& frame);

  // Replaces in `values` what the records received so far have set; the rest stays as the
  // motion model made it. The magnetometer's correction applies to replayed readings too.
  void overlay(core::DataPacketValues& values, const MagnetometerCorrection& correction) const;

  // Forgets the replay: nothing is overlaid until records arrive again.
  void reset() { *this = ReplayedSensors(); }

 private:
  void take_acceleration(std::uint32_t tick);
  void take_angular_rate(std::uint32_t tick);
  void take_pressure(std::uint32_t tick);

  core::SensorReadings readings_;
  bool have_acceleration_ = false;
  bool have_angular_rate_ = false;
  bool have_magnetic_field_ = false;
  bool have_pressure_ = false;

  // Body to world, as the motion model keeps it.
  std::optional<Eigen::Quaterniond> attitude_;
  double altitude_meters_ = 0.0;
  double vertical_velocity_meters_per_s_ = 0.0;
  std::optional<std::uint32_t> acceleration_tick_;
  std::optional<std::uint32_t> angular_rate_tick_;
  std::optional<std::uint32_t> pressure_tick_;
};

}  // namespace tyrn::sim
