// The simulated board's true motion: attitude integrated from its angular rate, and a
// vertical trajectory whose acceleration, velocity and height agree with each other.
//
// Threads: the simulator runs on one thread; the model is advanced by the main loop.
#pragma once

#include <Eigen/Geometry>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tyrn::sim {

enum class MotionProfile {
  Rest,    // flat on a table, +Z up
  Tumble,  // turned by hand through every orientation, for a magnetometer calibration
  Flight,  // pad, boost, coast to apogee, descent under a drogue, landed
  Faces,   // lying still on one face, turned to the next on command (six-position calibration)
};

std::string_view profile_name(MotionProfile profile);

// The faces of the faces profile, in the order it turns through them, named by the body axis
// that points up: +Z (flat, as it starts), -Z, +X, -X, +Y, -Y.
inline constexpr int FACE_COUNT = 6;
std::string_view face_name(int face);
// Body to world while lying on `face`.
Eigen::Quaterniond face_attitude(int face);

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

// When the flight profile's events fall, in seconds from the start of a flight: the one place
// that says so, taken from the model itself.
struct FlightTimeline {
  double ignition_seconds = 0.0;
  double burnout_seconds = 0.0;
  double apogee_seconds = 0.0;
  double apogee_meters = 0.0;
  double deployment_seconds = 0.0;  // the drogue opens as the climb ends
  double landing_seconds = 0.0;
};

// The same events of one flight on the board's clock, as a detection should find them.
struct TrueFlight {
  double liftoff_seconds = 0.0;
  double burnout_seconds = 0.0;
  double apogee_seconds = 0.0;
  double apogee_meters = 0.0;
  double deployment_seconds = 0.0;
  double landing_seconds = 0.0;
};

// The flights that have lifted off `motion_seconds` into the motion (one, or with
// `repeat_seconds` one every that many seconds), timed on a board clock that read
// `board_seconds_at_motion_start` when the motion's clock started.
std::vector<TrueFlight> flights_flown(const FlightTimeline& timeline,
                                      std::optional<double> repeat_seconds, double motion_seconds,
                                      double board_seconds_at_motion_start);

// Flies the model once; the flight has no randomness, so every flight keeps this timeline.
FlightTimeline flight_timeline();

// The timeline in one line for the user: from what its clock counts (the start, or the first
// client's open), and when it flies again (or that it does not).
std::string timeline_text(const FlightTimeline& timeline, std::optional<double> repeat_seconds,
                          bool from_first_client);

class MotionModel {
 public:
  // With `repeat_seconds`, the flight starts over from the pad every that many seconds.
  explicit MotionModel(MotionProfile profile, std::optional<double> repeat_seconds = {})
      : profile_(profile), repeat_seconds_(repeat_seconds) {}

  // Moves the state forward to `time_seconds` in fixed small steps, whatever the telemetry
  // rate, so the attitude and trajectory do not depend on how often they are sampled.
  void advance_to(double time_seconds);

  const MotionState& state() const { return state_; }

  // The faces profile: turns the board at once onto the next face (after the last, the first).
  void next_face();
  int face() const { return face_; }

 private:
  void advance_within_run(double time_seconds);
  void step(double dt);
  Eigen::Vector3d angular_rate_at(double run_seconds) const;
  double vertical_acceleration(double run_seconds);

  MotionProfile profile_;
  std::optional<double> repeat_seconds_;
  double run_start_seconds_ = 0.0;  // when the current flight's clock started
  int face_ = 0;
  MotionState state_;
};

}  // namespace tyrn::sim
