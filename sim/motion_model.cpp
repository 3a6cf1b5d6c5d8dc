/*
 * Produces the board's true motion for each profile by integrating in 1 ms steps: advance_to
 * splits time at flight restarts, advance_within_run cuts it into steps, and step takes the body
 * rate at mid-step and a vertical acceleration at its end. The flight phase lives in the shared
 * state and changes only inside vertical_acceleration, which step calls before it stores the
 * end-of-step rate. flight_timeline flies a fresh model once to find the event times,
 * flights_flown moves them onto the board's clock, and timeline_text puts them in a line for the
 * user.
 */
#include "sim/motion_model.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <numbers>

namespace tyrn::sim {

namespace {

// Whole steps are taken up to the requested time, and one shorter step covers what is left.
constexpr double STEP_SECONDS = 0.001;
constexpr double STANDARD_GRAVITY = 9.80665;

double radians(double degrees) {
  return degrees * std::numbers::pi / 180.0;
}
double cycle(double hertz, double time_seconds) {
  return 2.0 * std::numbers::pi * hertz * time_seconds;
}

// Flight timetable: two seconds on the pad, a two-second burn at 5 g net, then ballistic
// flight with light drag up to apogee (about 530 m) and a drogue descent at about 25 m/s.
constexpr double IGNITION_SECONDS = 2.0;
constexpr double BURNOUT_SECONDS = 4.0;
constexpr double BOOST_NET_ACCELERATION = 50.0;
constexpr double COAST_DRAG_PER_SPEED_SQUARED = 0.0004;
constexpr double DROGUE_TERMINAL_SPEED = 25.0;

// Quaternion of a rotation by |rate| * dt about rate's direction.
Eigen::Quaterniond rotation_over(const Eigen::Vector3d& rate, double dt) {
  const double angle = rate.norm() * dt;
  if (angle == 0.0) return Eigen::Quaterniond::Identity();
  return Eigen::Quaterniond(Eigen::AngleAxisd(angle, rate.normalized()));
}

}  // namespace

std::string_view profile_name(MotionProfile profile) {
  switch (profile) {
    case MotionProfile::Rest:
      return "rest";
    case MotionProfile::Tumble:
      return "tumble";
    case MotionProfile::Flight:
      return "flight";
    case MotionProfile::Faces:
      return "faces";
  }
  return "rest";
}

std::string_view face_name(int face) {
  static constexpr std::string_view NAMES[FACE_COUNT] = {"+Z up", "-Z up", "+X up",
                                                         "-X up", "+Y up", "-Y up"};
  // The index wraps both ways, so face -1 gives ((-1 % 6) + 6) % 6 = 5, "-Y up".
  return NAMES[((face % FACE_COUNT) + FACE_COUNT) % FACE_COUNT];
}

Eigen::Quaterniond face_attitude(int face) {
  const double quarter = std::numbers::pi / 2.0;
  const auto turn = [](double angle, const Eigen::Vector3d& axis) {
    return Eigen::Quaterniond(Eigen::AngleAxisd(angle, axis));
  };
  // Each case turns the named body axis to world +Z; for case 2, -90 degrees about Y takes body x
  // to (0, 0, 1).
  switch (((face % FACE_COUNT) + FACE_COUNT) % FACE_COUNT) {
    case 1:
      return turn(2.0 * quarter, Eigen::Vector3d::UnitX());
    case 2:
      return turn(-quarter, Eigen::Vector3d::UnitY());
    case 3:
      return turn(quarter, Eigen::Vector3d::UnitY());
    case 4:
      return turn(quarter, Eigen::Vector3d::UnitX());
    case 5:
      return turn(-quarter, Eigen::Vector3d::UnitX());
    default:
      return Eigen::Quaterniond::Identity();
  }
}

void MotionModel::next_face() {
  // Has no effect in other profiles. The attitude is set at once rather than integrated; the faces
  // profile has zero body rate, so steps leave it in place.
  if (profile_ != MotionProfile::Faces) return;
  face_ = (face_ + 1) % FACE_COUNT;
  state_.attitude = face_attitude(face_);
}

FlightTimeline flight_timeline() {
  FlightTimeline timeline{.ignition_seconds = IGNITION_SECONDS, .burnout_seconds = BURNOUT_SECONDS};
  MotionModel model(MotionProfile::Flight);
  // Bounded all the same: a descent that never reached the ground would be a fault of the model.
  for (double t = STEP_SECONDS; t < 1000.0; t += STEP_SECONDS) {
    model.advance_to(t);
    const MotionState& state = model.state();
    if (state.altitude_meters > timeline.apogee_meters) {
      timeline.apogee_meters = state.altitude_meters;
      timeline.apogee_seconds = t;
    }
    // Zero means not yet seen; descent cannot start at time zero, so zero can serve for that.
    if (state.phase == FlightPhase::Descent && timeline.deployment_seconds == 0.0) {
      timeline.deployment_seconds = t;
    }
    // If the model never reaches Landed within the bound, landing_seconds stays zero.
    if (state.phase == FlightPhase::Landed) {
      timeline.landing_seconds = t;
      break;
    }
  }
  return timeline;
}

std::vector<TrueFlight> flights_flown(const FlightTimeline& timeline,
                                      std::optional<double> repeat_seconds, double motion_seconds,
                                      double board_seconds_at_motion_start) {
  std::vector<TrueFlight> flights;
  // Counts only flights that have lifted off. Example: ignition at 2 s, repeat 60 s and motion 125
  // s give starts of 0, 60 and 120 (122 <= 125), so three flights. If motion_seconds is under the
  // ignition time, the list is empty.
  for (double start = 0.0; start + timeline.ignition_seconds <= motion_seconds;
       start += *repeat_seconds) {
    const double at = board_seconds_at_motion_start + start;
    flights.push_back({.liftoff_seconds = at + timeline.ignition_seconds,
                       .burnout_seconds = at + timeline.burnout_seconds,
                       .apogee_seconds = at + timeline.apogee_seconds,
                       .apogee_meters = timeline.apogee_meters,
                       .deployment_seconds = at + timeline.deployment_seconds,
                       .landing_seconds = at + timeline.landing_seconds});
    // Without repeat_seconds the loop stops here, before the increment would read the empty
    // optional.
    if (!repeat_seconds) break;
  }
  return flights;
}

std::string timeline_text(const FlightTimeline& timeline, std::optional<double> repeat_seconds,
                          bool from_first_client) {
  char text[256];
  // The fixed buffer truncates any text longer than 255 characters.
  std::snprintf(text, sizeof text,
                "flight%s: lift-off at %.1f s, burnout at %.1f s, apogee of %.0f m at %.1f s, "
                "landed at %.1f s",
                from_first_client ? " (timed from when a client first opens the port)" : "",
                timeline.ignition_seconds, timeline.burnout_seconds, timeline.apogee_meters,
                timeline.apogee_seconds, timeline.landing_seconds);
  std::string line = text;
  if (repeat_seconds) {
    std::snprintf(text, sizeof text, "; again every %g s (lift-offs at %g s, %g s, ...)",
                  *repeat_seconds, timeline.ignition_seconds,
                  timeline.ignition_seconds + *repeat_seconds);
    line += text;
  } else {
    line += "; then it stays landed (--repeat S flies again every S seconds)";
  }
  return line;
}

void MotionModel::advance_to(double time_seconds) {
  // Each new flight starts upright on the pad, as if the board had been carried back.
  while (repeat_seconds_ && time_seconds >= run_start_seconds_ + *repeat_seconds_) {
    const double next_start = run_start_seconds_ + *repeat_seconds_;
    advance_within_run(next_start);
    state_ = MotionState{};
    state_.time_seconds = next_start;
    run_start_seconds_ = next_start;
  }
  advance_within_run(time_seconds);
}

void MotionModel::advance_within_run(double time_seconds) {
  while (state_.time_seconds + STEP_SECONDS <= time_seconds) step(STEP_SECONDS);
  const double rest = time_seconds - state_.time_seconds;
  // The tolerance skips remainders left only by rounding in the repeated sums, which would
  // otherwise make near-zero steps.
  if (rest > 1e-12) step(rest);
}

void MotionModel::step(double dt) {
  // Body rates compose on the right; the rate at mid-step keeps the integration second order.
  const double t = state_.time_seconds - run_start_seconds_;
  const Eigen::Vector3d mid_rate = angular_rate_at(t + dt / 2.0);
  // A body-frame rate multiplies on the right; normalizing stops rounding from slowly moving the
  // quaternion off unit length.
  state_.attitude = (state_.attitude * rotation_over(mid_rate, dt)).normalized();

  // Taken at the end of the step; this call may also move the phase on, so the rate stored below
  // already follows the new phase.
  const double acceleration = vertical_acceleration(t + dt);
  state_.vertical_velocity_meters_per_s += acceleration * dt;
  // Uses the velocity just updated (semi-implicit Euler), so height follows velocity within the
  // same step.
  state_.altitude_meters += state_.vertical_velocity_meters_per_s * dt;
  // Only a descent can end on the ground; the pad phase sits at zero height without ever becoming
  // Landed.
  if (state_.phase == FlightPhase::Descent && state_.altitude_meters <= 0.0) {
    state_.phase = FlightPhase::Landed;
    state_.altitude_meters = 0.0;
    state_.vertical_velocity_meters_per_s = 0.0;
  }
  state_.acceleration_world = Eigen::Vector3d(0.0, 0.0, acceleration);
  state_.time_seconds += dt;
  state_.angular_rate_body = angular_rate_at(t + dt);
}

// The flight rates follow the stored phase, not t, so the mid-step rate uses the phase from before
// any change in this step.
Eigen::Vector3d MotionModel::angular_rate_at(double t) const {
  switch (profile_) {
    case MotionProfile::Rest:
    case MotionProfile::Faces:
      return Eigen::Vector3d::Zero();
    case MotionProfile::Tumble: {
      // Three incommensurate, smoothly varying body rates of up to about 200 deg/s: the
      // field direction seen by the board sweeps nearly all of the sphere within 20 s.
      const double x = 200.0 * std::sin(cycle(0.23, t)) + 70.0 * std::sin(cycle(0.071, t));
      const double y = 170.0 * std::sin(cycle(0.17, t) + 1.1) + 60.0;
      const double z = 160.0 * std::cos(cycle(0.29, t) + 0.4);
      return Eigen::Vector3d(radians(x), radians(y), radians(z));
    }
    case MotionProfile::Flight:
      switch (state_.phase) {
        case FlightPhase::Pad:
        case FlightPhase::Landed:
          return Eigen::Vector3d::Zero();
        case FlightPhase::Boost: {
          // Spin-up about the long axis and a slow pitch-over.
          const double spin = 180.0 * std::min(1.0, (t - IGNITION_SECONDS) / 0.5);
          return Eigen::Vector3d(radians(3.0), 0.0, radians(spin));
        }
        case FlightPhase::Coast: {
          // The spin decays with a 3 s time constant from 180 deg/s at burnout; at t = 7 s it is
          // 180 * e^-1, about 66 deg/s.
          const double spin = 180.0 * std::exp(-(t - BURNOUT_SECONDS) / 3.0);
          return Eigen::Vector3d(radians(4.0), radians(1.0), radians(spin));
        }
        case FlightPhase::Descent:
          // Swinging and turning under the drogue.
          return Eigen::Vector3d(radians(35.0 * std::sin(cycle(0.27, t))),
                                 radians(25.0 * std::cos(cycle(0.18, t))), radians(40.0));
      }
  }
  // Reached only by a profile value outside the listed enumerators.
  return Eigen::Vector3d::Zero();
}

// Not const, because each phase change of the flight happens here, on the first step whose end
// time crosses its condition.
double MotionModel::vertical_acceleration(double t) {
  if (profile_ != MotionProfile::Flight) return 0.0;
  const double v = state_.vertical_velocity_meters_per_s;
  switch (state_.phase) {
    case FlightPhase::Pad:
      if (t < IGNITION_SECONDS) return 0.0;
      state_.phase = FlightPhase::Boost;
      return BOOST_NET_ACCELERATION;
    case FlightPhase::Boost:
      if (t < BURNOUT_SECONDS) return BOOST_NET_ACCELERATION;
      state_.phase = FlightPhase::Coast;
      // v * |v| keeps the drag against the motion. At burnout v is about 50 * 2 = 100 m/s, so drag
      // is 0.0004 * 100 * 100 = 4 m/s^2 and the net is about -13.8.
      return -STANDARD_GRAVITY - COAST_DRAG_PER_SPEED_SQUARED * v * std::abs(v);
    case FlightPhase::Coast:
      if (v > 0.0) return -STANDARD_GRAVITY - COAST_DRAG_PER_SPEED_SQUARED * v * std::abs(v);
      // Coast ends at the first step that starts with v <= 0. Falling through gives that same step
      // the drogue's value.
      state_.phase = FlightPhase::Descent;
      [[fallthrough]];
    case FlightPhase::Descent: {
      // Drag of the drogue grows with the square of the speed up to the terminal speed.
      const double drag =
          STANDARD_GRAVITY * (v / DROGUE_TERMINAL_SPEED) * (v / DROGUE_TERMINAL_SPEED);
      // Drag always opposes v. Falling at 25 m/s, drag equals g and the net is zero, so the fall
      // settles at that speed; at v = 0 the net is -g.
      return -STANDARD_GRAVITY + (v < 0.0 ? drag : -drag);
    }
    case FlightPhase::Landed:
      return 0.0;
  }
  return 0.0;
}

}  // namespace tyrn::sim
