// The IMU's own errors: what its accelerometer and gyroscope report of the true motion, and
// how the board corrects them with the calibration it holds.
//
// Threads: the simulator runs on one thread; the model (with its noise source) belongs to the
// main loop.
#pragma once

#include <Eigen/Core>
#include <array>
#include <cstdint>
#include <random>

namespace tyrn::sim {

// The board's IMU calibration, row-major matrices: corrected = matrix * (raw - offsets).
struct ImuCalibration {
  std::array<float, 3> accel_offsets{};
  std::array<float, 9> accel_matrix{1.0f, 0.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f, 0.0f, 1.0f};
  std::array<float, 3> gyro_offsets{};
  std::array<float, 9> gyro_matrix{1.0f, 0.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f, 0.0f, 1.0f};
};

// matrix * (reading - offsets), in single precision as the firmware computes it.
std::array<float, 3> correct(const std::array<float, 3>& reading,
                             const std::array<float, 3>& offsets,
                             const std::array<float, 9>& matrix);

// In the sensor frame: the accelerometer reads accel_matrix * a + accel_offsets, the gyroscope
// w + gyro_offsets + gyro_drift * t. Both add white noise (a density: the noise of one
// sample is density * sqrt(rate)) and a bias that wanders as a random walk, which stands in
// for the bias instability of a real part. The defaults are small errors of a plain part.
struct ImuErrors {
  Eigen::Vector3d accel_offsets_gs{0.030, -0.020, 0.045};
  // Scale errors of 1 to 2% and misalignments of about half a degree.
  Eigen::Matrix3d accel_matrix = (Eigen::Matrix3d() << 1.015, 0.006, -0.004,  //
                                  -0.005, 0.988, 0.008,                       //
                                  0.007, -0.006, 1.012)
                                     .finished();
  Eigen::Vector3d gyro_offsets_deg_per_s{0.8, -0.5, 0.6};
  Eigen::Vector3d gyro_drift_deg_per_s2{0.0002, -0.0001, 0.00015};
  double accel_noise_density = 150e-6;  // g/sqrt(Hz)
  double accel_random_walk = 4e-5;      // g/s/sqrt(Hz)
  double gyro_noise_density = 0.01;     // (deg/s)/sqrt(Hz)
  double gyro_random_walk = 5e-4;       // (deg/s)/s/sqrt(Hz)

  // No error at all: the sensors read the truth.
  static ImuErrors ideal();
};

struct ImuReading {
  Eigen::Vector3d acceleration_gs;
  Eigen::Vector3d angular_rate_deg_per_s;
};

class ImuModel {
 public:
  ImuModel(ImuErrors errors, std::uint64_t seed);

  // One sample of the true specific force (g) and rate (deg/s), both in the sensor frame,
  // `time_seconds` into the motion and `interval_seconds` after the sample before.
  ImuReading sample(const Eigen::Vector3d& acceleration_gs,
                    const Eigen::Vector3d& angular_rate_deg_per_s, double time_seconds,
                    double interval_seconds);

  // The reading without noise, for what the board derives from it.
  Eigen::Vector3d steady_acceleration(const Eigen::Vector3d& acceleration_gs) const;

  // The offsets in force now: the fixed ones, the drift and the wandered bias.
  Eigen::Vector3d accel_offsets_now() const;
  Eigen::Vector3d gyro_offsets_now(double time_seconds) const;

  const ImuErrors& errors() const { return errors_; }

 private:
  ImuErrors errors_;
  Eigen::Vector3d accel_bias_ = Eigen::Vector3d::Zero();
  Eigen::Vector3d gyro_bias_ = Eigen::Vector3d::Zero();
  std::normal_distribution<double> unit_noise_{0.0, 1.0};
  std::mt19937_64 random_;
};

}  // namespace tyrn::sim
