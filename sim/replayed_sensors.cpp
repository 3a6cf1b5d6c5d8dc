#include "sim/replayed_sensors.h"

#include <cmath>
#include <numbers>

#include "core/log_parsing.h"
#include "core/utils.h"

namespace tyrn::sim {

namespace {

constexpr double STANDARD_GRAVITY = 9.80665;
constexpr std::size_t TIMESTAMP_BYTES = 4;
// Records further apart than this (by their timestamps) belong to different stretches of
// the log: nothing is integrated across the gap.
constexpr double MAX_STEP_SECONDS = 1.0;
// Gains of the altitude and velocity tracking of the pressure altitude: a critically damped
// loop of 2 rad/s, which follows a flight within a few tenths of a second and smooths away
// the 1 Pa steps of the barometer's counts.
constexpr double ALTITUDE_GAIN = 4.0;
constexpr double VELOCITY_GAIN = 4.0;

// Seconds from `previous` to `tick` on the wrapping 168 MHz counter; nothing when there is
// no previous record or the step is too long to integrate over.
std::optional<double> step_seconds(const std::optional<std::uint32_t>& previous,
                                   std::uint32_t tick) {
  if (!previous) return std::nullopt;
  const double step = static_cast<std::uint32_t>(tick - *previous) / core::LOG_TICKS_PER_SECOND;
  if (step > MAX_STEP_SECONDS) return std::nullopt;
  return step;
}

Eigen::Vector3d as_vector(const std::array<float, 3>& values) {
  return Eigen::Vector3d(values[0], values[1], values[2]);
}

}  // namespace

void ReplayedSensors::apply(const core::FramedPacket& frame) {
  if (frame.identifier == core::LOG_HEADER_IDENTIFIER) {
    reset();
    return;
  }
  const auto type = static_cast<std::uint8_t>(frame.identifier);
  if (frame.identifier > 0xFF || frame.payload.size() < TIMESTAMP_BYTES) return;
  const core::ByteView payload(frame.payload);
  if (!core::decode_log_body(type, payload.subspan(TIMESTAMP_BYTES), readings_)) return;
  const std::uint32_t tick = core::read_u32_le(payload);
  switch (type) {
    case 'A':
      take_acceleration(tick);
      break;
    case 'I':
      take_angular_rate(tick);
      take_acceleration(tick);
      break;
    case 'B':
      take_pressure(tick);
      break;
    case 'M':
      have_magnetic_field_ = true;
      break;
    default:
      break;
  }
}

void ReplayedSensors::take_acceleration(std::uint32_t tick) {
  have_acceleration_ = true;
  const Eigen::Vector3d specific_force = sensor_to_body(as_vector(readings_.acceleration_gs));
  if (!attitude_) {
    // Levelled by gravity: the first reading's up becomes world up.
    attitude_ = specific_force.norm() > 0.0
                    ? Eigen::Quaterniond::FromTwoVectors(specific_force, Eigen::Vector3d::UnitZ())
                    : Eigen::Quaterniond::Identity();
  }
  const auto step = step_seconds(acceleration_tick_, tick);
  acceleration_tick_ = tick;
  // An 'A' and an 'I' record of the same instant count once.
  if (!step || *step <= 0.0 || !have_pressure_) return;
  const double vertical = (*attitude_ * specific_force).z() * STANDARD_GRAVITY - STANDARD_GRAVITY;
  vertical_velocity_meters_per_s_ += vertical * *step;
  altitude_meters_ += vertical_velocity_meters_per_s_ * *step;
}

void ReplayedSensors::take_angular_rate(std::uint32_t tick) {
  have_angular_rate_ = true;
  const auto step = step_seconds(angular_rate_tick_, tick);
  angular_rate_tick_ = tick;
  if (!step || !attitude_) return;
  const Eigen::Vector3d rate =
      sensor_to_body(as_vector(readings_.angular_rate_deg_per_s)) * (std::numbers::pi / 180.0);
  const double angle = rate.norm() * *step;
  if (angle > 0.0) {
    // Body rates compose on the right, as in the motion model.
    *attitude_ =
        (*attitude_ * Eigen::Quaterniond(Eigen::AngleAxisd(angle, rate.normalized()))).normalized();
  }
}

void ReplayedSensors::take_pressure(std::uint32_t tick) {
  const double measured = standard_altitude_meters(readings_.pressure_pascals);
  const auto step = step_seconds(pressure_tick_, tick);
  pressure_tick_ = tick;
  if (!have_pressure_ || !step) {
    have_pressure_ = true;
    altitude_meters_ = measured;
    vertical_velocity_meters_per_s_ = 0.0;
    return;
  }
  const double error = measured - altitude_meters_;
  altitude_meters_ += ALTITUDE_GAIN * error * *step;
  vertical_velocity_meters_per_s_ += VELOCITY_GAIN * error * *step;
}

void ReplayedSensors::overlay(core::DataPacketValues& values,
                              const MagnetometerCorrection& correction) const {
  if (have_pressure_) {
    values.pressure_pascals = readings_.pressure_pascals;
    values.temperature_celsius = readings_.temperature_celsius;
    values.est_position_z_meters = static_cast<float>(altitude_meters_);
    values.est_velocity_z_meters_per_s = static_cast<float>(vertical_velocity_meters_per_s_);
  }
  if (have_acceleration_) {
    values.raw_acceleration_x_gs = readings_.acceleration_gs[0];
    values.raw_acceleration_y_gs = readings_.acceleration_gs[1];
    values.raw_acceleration_z_gs = readings_.acceleration_gs[2];
  }
  if (have_angular_rate_) {
    values.raw_angular_rate_x_deg_per_s = readings_.angular_rate_deg_per_s[0];
    values.raw_angular_rate_y_deg_per_s = readings_.angular_rate_deg_per_s[1];
    values.raw_angular_rate_z_deg_per_s = readings_.angular_rate_deg_per_s[2];
  }
  if (have_magnetic_field_) {
    const auto corrected = correction.apply(readings_.magnetic_field_microteslas);
    values.magnetic_field_x_microteslas = corrected[0];
    values.magnetic_field_y_microteslas = corrected[1];
    values.magnetic_field_z_microteslas = corrected[2];
  }
  if (attitude_) {
    values.est_quaternion_w = static_cast<float>(attitude_->w());
    values.est_quaternion_x = static_cast<float>(attitude_->x());
    values.est_quaternion_y = static_cast<float>(attitude_->y());
    values.est_quaternion_z = static_cast<float>(attitude_->z());
  }
}

}  // namespace tyrn::sim
