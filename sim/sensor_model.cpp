/*
 * Turns a true motion state into the values a board reports: sensor-axis accelerometer and gyro
 * readings, a distorted, noisy, then corrected magnetometer reading, standard-atmosphere pressure
 * and temperature, and estimates of altitude, vertical speed and attitude. The free helpers hold
 * the shared physics, and SensorModel::sample chains them: world vectors go to body axes by the
 * attitude's conjugate, then to sensor axes, then through the IMU error model and calibrations.
 */
#include "sim/sensor_model.h"

#include <Eigen/Geometry>
#include <cmath>
#include <numbers>

namespace tyrn::sim {

namespace {

constexpr double STANDARD_GRAVITY = 9.80665;
constexpr double SEA_LEVEL_PRESSURE = 101325.0;
constexpr double SEA_LEVEL_KELVIN = 288.15;
constexpr double LAPSE_KELVIN_PER_METER = 0.0065;
// g0 * M / (R * L) for dry air.
constexpr double PRESSURE_EXPONENT = 5.25588;
// A fixed Earth field, the same at every place and altitude.
constexpr double FIELD_MICROTESLAS = 48.0;
constexpr double FIELD_INCLINATION_DEGREES = 60.0;
constexpr double MOUNTING_DEGREES = 45.0;
// Below this specific force, in g, the tilt estimate ignores the accelerometer's direction.
constexpr double MIN_TILT_FORCE_GS = 0.05;

double degrees(double radians) {
  return radians * 180.0 / std::numbers::pi;
}

}  // namespace

// World x is the field's horizontal direction and z is up, so the field is about (24, 0, -41.6)
// µT.
Eigen::Vector3d earth_field_world() {
  const double dip = FIELD_INCLINATION_DEGREES * std::numbers::pi / 180.0;
  return FIELD_MICROTESLAS * Eigen::Vector3d(std::cos(dip), 0.0, -std::sin(dip));
}

double standard_temperature_celsius(double altitude_meters) {
  return SEA_LEVEL_KELVIN - LAPSE_KELVIN_PER_METER * altitude_meters - 273.15;
}

// Example: at 1000 m the temperature is 281.65 K, and 0.97744 raised to 5.25588 is about 0.887,
// giving about 89,870 Pa; at 0 m the result is exactly 101325 Pa.
double standard_pressure_pascals(double altitude_meters) {
  const double kelvin = SEA_LEVEL_KELVIN - LAPSE_KELVIN_PER_METER * altitude_meters;
  return SEA_LEVEL_PRESSURE * std::pow(kelvin / SEA_LEVEL_KELVIN, PRESSURE_EXPONENT);
}

// Inverts standard_pressure_pascals, so 101325 Pa gives 0 m.
double standard_altitude_meters(double pressure_pascals) {
  const double ratio = std::pow(pressure_pascals / SEA_LEVEL_PRESSURE, 1.0 / PRESSURE_EXPONENT);
  return SEA_LEVEL_KELVIN * (1.0 - ratio) / LAPSE_KELVIN_PER_METER;
}

// Example: body x (1, 0, 0) reads as about (0.707, -0.707, 0) in sensor axes.
Eigen::Vector3d body_to_sensor(const Eigen::Vector3d& body) {
  static const Eigen::Matrix3d turn =
      Eigen::AngleAxisd(-MOUNTING_DEGREES * std::numbers::pi / 180.0, Eigen::Vector3d::UnitZ())
          .toRotationMatrix();
  return turn * body;
}

// Turns +45 degrees, the exact inverse of body_to_sensor.
Eigen::Vector3d sensor_to_body(const Eigen::Vector3d& sensor) {
  static const Eigen::Matrix3d turn =
      Eigen::AngleAxisd(MOUNTING_DEGREES * std::numbers::pi / 180.0, Eigen::Vector3d::UnitZ())
          .toRotationMatrix();
  return turn * sensor;
}

std::array<float, 3> MagnetometerCorrection::apply(const std::array<float, 3>& reading) const {
  return correct(reading, offsets, matrix);
}

// The estimate is the true attitude turned by the rotation that carries the believed force
// direction onto the true one. A perfect calibration therefore gives back the true attitude, and a
// miscalibrated one tilts it by the angle between the two directions.
Eigen::Quaterniond estimated_attitude(const Eigen::Quaterniond& attitude,
                                      const Eigen::Vector3d& true_force_sensor,
                                      const std::array<float, 3>& corrected_force_sensor) {
  const Eigen::Vector3d truth = sensor_to_body(true_force_sensor);
  const Eigen::Vector3d believed = sensor_to_body(Eigen::Vector3d(
      corrected_force_sensor[0], corrected_force_sensor[1], corrected_force_sensor[2]));
  // Near free fall neither direction means anything; the estimate then keeps to the truth.
  if (truth.norm() < MIN_TILT_FORCE_GS || believed.norm() < MIN_TILT_FORCE_GS) return attitude;
  return (attitude * Eigen::Quaterniond::FromTwoVectors(believed, truth)).normalized();
}

// Both streams come from the one seed option; the IMU's seed is that seed xored with a fixed
// nonzero constant, so it always differs from the magnetometer's.
SensorModel::SensorModel(MagnetometerDistortion distortion, double magnetometer_noise_microteslas,
                         ImuErrors imu_errors, std::uint64_t seed)
    : distortion_(std::move(distortion)),
      noise_microteslas_(magnetometer_noise_microteslas),
      random_(seed),
      // Its own stream, so that the magnetometer's noise stays what it was for a seed.
      imu_(std::move(imu_errors), seed ^ 0xD1B54A32D192ED03ull) {}

core::DataPacketValues SensorModel::sample(const MotionState& motion, double device_time_seconds,
                                           double interval_seconds,
                                           const MagnetometerCorrection& correction,
                                           const ImuCalibration& imu_calibration) {
  const Eigen::Quaterniond world_to_body = motion.attitude.conjugate();

  // An accelerometer measures specific force: the motion's acceleration minus gravity,
  // so a board at rest reads +1 g along world up.
  const Eigen::Vector3d specific_force_world =
      (motion.acceleration_world + Eigen::Vector3d(0.0, 0.0, STANDARD_GRAVITY)) / STANDARD_GRAVITY;
  // Example: a level board at rest feels (0, 0, 1) g in world and body axes, and the turn about z
  // leaves it (0, 0, 1) in sensor axes.
  const Eigen::Vector3d acceleration = body_to_sensor(world_to_body * specific_force_world);
  const Eigen::Vector3d rate = body_to_sensor(motion.angular_rate_body);
  const Eigen::Vector3d rate_degrees(degrees(rate.x()), degrees(rate.y()), degrees(rate.z()));
  const ImuReading imu =
      imu_.sample(acceleration, rate_degrees, motion.time_seconds, interval_seconds);
  // The tilt estimate uses imu_.steady_acceleration rather than the sampled reading, put through
  // the board's accelerometer calibration.
  const Eigen::Vector3d steady = imu_.steady_acceleration(acceleration);
  const std::array<float, 3> believed_force =
      correct({static_cast<float>(steady.x()), static_cast<float>(steady.y()),
               static_cast<float>(steady.z())},
              imu_calibration.accel_offsets, imu_calibration.accel_matrix);
  const Eigen::Quaterniond estimate =
      estimated_attitude(motion.attitude, acceleration, believed_force);

  const Eigen::Vector3d field = body_to_sensor(world_to_body * earth_field_world());
  Eigen::Vector3d reading = distortion_.soft_iron * field + distortion_.hard_iron_microteslas;
  // Zero noise draws nothing from random_.
  if (noise_microteslas_ > 0.0) {
    for (int axis = 0; axis < 3; ++axis) reading[axis] += noise_microteslas_ * unit_noise_(random_);
  }
  // The board's correction comes after the distortion and noise, so only a correction that undoes
  // the distortion reports the true field.
  const std::array<float, 3> corrected =
      correction.apply({static_cast<float>(reading.x()), static_cast<float>(reading.y()),
                        static_cast<float>(reading.z())});

  core::DataPacketValues values;
  // The packet carries the device clock, while the IMU model runs on the motion's own time.
  values.timestamp_seconds = device_time_seconds;
  values.temperature_celsius =
      static_cast<float>(standard_temperature_celsius(motion.altitude_meters));
  values.pressure_pascals = static_cast<float>(standard_pressure_pascals(motion.altitude_meters));
  values.raw_acceleration_x_gs = static_cast<float>(imu.acceleration_gs.x());
  values.raw_acceleration_y_gs = static_cast<float>(imu.acceleration_gs.y());
  values.raw_acceleration_z_gs = static_cast<float>(imu.acceleration_gs.z());
  values.raw_angular_rate_x_deg_per_s = static_cast<float>(imu.angular_rate_deg_per_s.x());
  values.raw_angular_rate_y_deg_per_s = static_cast<float>(imu.angular_rate_deg_per_s.y());
  values.raw_angular_rate_z_deg_per_s = static_cast<float>(imu.angular_rate_deg_per_s.z());
  values.magnetic_field_x_microteslas = corrected[0];
  values.magnetic_field_y_microteslas = corrected[1];
  values.magnetic_field_z_microteslas = corrected[2];
  // The altitude and vertical-speed estimates are the true values.
  values.est_position_z_meters = static_cast<float>(motion.altitude_meters);
  values.est_velocity_z_meters_per_s = static_cast<float>(motion.vertical_velocity_meters_per_s);
  values.est_quaternion_w = static_cast<float>(estimate.w());
  values.est_quaternion_x = static_cast<float>(estimate.x());
  values.est_quaternion_y = static_cast<float>(estimate.y());
  values.est_quaternion_z = static_cast<float>(estimate.z());
  return values;
}

}  // namespace tyrn::sim
