// Turns the true motion into what the board's sensors report, in the sensor frame and the
// units of a telemetry frame.
//
// Threads: the simulator runs on one thread; the model (with its noise source) belongs to the main
// loop.
#pragma once

#include <Eigen/Core>
#include <array>
#include <cstdint>
#include <random>

#include "core/tyrn_packets.h"
#include "sim/imu_model.h"
#include "sim/motion_model.h"

namespace tyrn::sim {

// The magnetometer's own errors: it reports soft_iron * field + hard_iron.
struct MagnetometerDistortion {
  Eigen::Vector3d hard_iron_microteslas{12.0, -8.0, 5.0};
  Eigen::Matrix3d soft_iron = (Eigen::Matrix3d() << 1.08, 0.05, -0.03,  //
                               0.05, 0.95, 0.04,                        //
                               -0.03, 0.04, 1.02)
                                  .finished();
};

// Correction the board applies to its magnetometer: matrix * (reading - offsets).
struct MagnetometerCorrection {
  std::array<float, 3> offsets{0.0f, 0.0f, 0.0f};
  std::array<float, 9> matrix{1.0f, 0.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f, 0.0f, 1.0f};  // row-major

  // The corrected reading, in single precision as the firmware computes it.
  std::array<float, 3> apply(const std::array<float, 3>& reading) const;
};

// Earth's field at the simulated site, in the world frame (x north, z up): 48 uT total,
// dipping 60 degrees below the horizon.
Eigen::Vector3d earth_field_world();

// Standard atmosphere below 11 km: 101325 Pa and 15 C at sea level, 6.5 K/km lapse.
double standard_temperature_celsius(double altitude_meters);
double standard_pressure_pascals(double altitude_meters);
// The altitude at which the standard atmosphere has this pressure.
double standard_altitude_meters(double pressure_pascals);

// Sensor frame from body frame: the sensor sits turned -45 degrees about z, so the host's
// +45 degree turn brings its readings back into the body frame.
Eigen::Vector3d body_to_sensor(const Eigen::Vector3d& body);
Eigen::Vector3d sensor_to_body(const Eigen::Vector3d& sensor);

class SensorModel {
 public:
  SensorModel(MagnetometerDistortion distortion, double magnetometer_noise_microteslas,
              ImuErrors imu_errors, std::uint64_t seed);

  // One telemetry sample of `motion`, stamped with the board's own clock, `interval_seconds`
  // after the one before. The accelerations and rates are the IMU's raw readings; the field
  // and the attitude estimate are what the board makes of its readings with its calibration.
  core::DataPacketValues sample(const MotionState& motion, double device_time_seconds,
                                double interval_seconds, const MagnetometerCorrection& correction,
                                const ImuCalibration& imu_calibration);

  const MagnetometerDistortion& distortion() const { return distortion_; }
  const ImuModel& imu() const { return imu_; }

 private:
  MagnetometerDistortion distortion_;
  double noise_microteslas_;
  std::normal_distribution<double> unit_noise_{0.0, 1.0};
  std::mt19937_64 random_;
  ImuModel imu_;
};

// The board's attitude estimate: the true attitude, tilted as far as its corrected (noise-free)
// accelerometer reading is off the true specific force, which the board takes for the truth.
Eigen::Quaterniond estimated_attitude(const Eigen::Quaterniond& attitude,
                                      const Eigen::Vector3d& true_force_sensor,
                                      const std::array<float, 3>& corrected_force_sensor);

}  // namespace tyrn::sim
