// The simulated board's true motion: attitude integrated from its angular rate, and a
// vertical trajectory whose acceleration, velocity and height agree with each other.
//
// Threads: the simulator runs on one thread; the model is advanced by the main loop.
#pragma once

#include <Eigen/Geometry>
#include <string_view>

namespace tyrn::sim {

enum class MotionProfile {
  Rest,    // flat on a table, +Z up
  Tumble,  // turned by hand through every orientation, for a magnetometer calibration
  Flight,  // pad, boost, coast to apogee, descent under a drogue, landed
};

std::string_view profile_name(MotionProfile profile);

enum class FlightPhase { Pad, Boost, Coast, Descent, Landed };

struct MotionState {
  double time_seconds = 0.0;  // since the simulation started
  // Body to world (world: x north, y west, z up).
  Eigen::Quaterniond attitude = Eigen::Quaterniond::Identity();
  Eigen::Vector3d angular_rate_body = Eigen::Vector3d::Zero();   // rad/s
  Eigen::Vector3d acceleration_world = Eigen::Vector3d::Zero();  // m/s^2, gravity excluded
  double altitude_meters = 0.0;
  double vertical_velocity_meters_per_s = 0.0;
  FlightPhase phase = FlightPhase::Pad;
};

class MotionModel {
 public:
  explicit MotionModel(MotionProfile profile) : profile_(profile) {}

  // Moves the state forward to `time_seconds` in fixed small steps, whatever the telemetry
  // rate, so the attitude and trajectory do not depend on how often they are sampled.
  void advance_to(double time_seconds);

  const MotionState& state() const { return state_; }

 private:
  void step(double dt);
  Eigen::Vector3d angular_rate_at(double time_seconds) const;
  double vertical_acceleration(double time_seconds);

  MotionProfile profile_;
  MotionState state_;
};

}  // namespace tyrn::sim
