/*
 * Simulates how an IMU distorts true motion and applies the board's calibration to a reading.
 * sample first advances the two random-walk biases by noise scaled with the square root of the
 * interval. It then returns the accelerometer reading through its scale matrix plus offsets. The
 * gyroscope reading adds fixed offsets, linear drift and bias, and both readings carry white
 * noise. The biases stay in the model between calls, so each reading depends on the samples taken
 * before it.
 */
#include "sim/imu_model.h"

#include <Eigen/Core>
#include <cmath>

namespace tyrn::sim {

std::array<float, 3> correct(const std::array<float, 3>& reading,
                             const std::array<float, 3>& offsets,
                             const std::array<float, 9>& matrix) {
  const Eigen::Vector3f centred = Eigen::Vector3f(reading[0], reading[1], reading[2]) -
                                  Eigen::Vector3f(offsets[0], offsets[1], offsets[2]);
  // The nine floats map row by row, so matrix[1] is row 0, column 1.
  const Eigen::Matrix<float, 3, 3, Eigen::RowMajor> rows(matrix.data());
  const Eigen::Vector3f corrected = rows * centred;
  return {corrected.x(), corrected.y(), corrected.z()};
}

ImuErrors ImuErrors::ideal() {
  ImuErrors none;
  none.accel_offsets_gs.setZero();
  none.accel_matrix.setIdentity();
  none.gyro_offsets_deg_per_s.setZero();
  none.gyro_drift_deg_per_s2.setZero();
  none.accel_noise_density = 0.0;
  none.accel_random_walk = 0.0;
  none.gyro_noise_density = 0.0;
  none.gyro_random_walk = 0.0;
  return none;
}

ImuModel::ImuModel(ImuErrors errors, std::uint64_t seed)
    : errors_(std::move(errors)), random_(seed) {}

ImuReading ImuModel::sample(const Eigen::Vector3d& acceleration_gs,
                            const Eigen::Vector3d& angular_rate_deg_per_s, double time_seconds,
                            double interval_seconds) {
  // Drawn only for noise that is on, so an ideal IMU draws nothing.
  const auto noise = [&](double scale) {
    Eigen::Vector3d drawn = Eigen::Vector3d::Zero();
    if (scale > 0.0) {
      for (int axis = 0; axis < 3; ++axis) drawn[axis] = scale * unit_noise_(random_);
    }
    return drawn;
  };
  // A zero or negative interval counts as no time: the biases do not move, and the white noise
  // drops to zero instead of taking an infinite scale.
  const double dt = interval_seconds > 0.0 ? interval_seconds : 0.0;
  accel_bias_ += noise(errors_.accel_random_walk * std::sqrt(dt));
  gyro_bias_ += noise(errors_.gyro_random_walk * std::sqrt(dt));
  // Per-sample white noise is the density divided by sqrt(dt). For example, 150e-6 at dt 0.01 s
  // gives a standard deviation of 0.0015 g.
  const double white = dt > 0.0 ? 1.0 / std::sqrt(dt) : 0.0;
  return {steady_acceleration(acceleration_gs) + noise(errors_.accel_noise_density * white),
          angular_rate_deg_per_s + gyro_offsets_now(time_seconds) +
              noise(errors_.gyro_noise_density * white)};
}

Eigen::Vector3d ImuModel::steady_acceleration(const Eigen::Vector3d& acceleration_gs) const {
  return errors_.accel_matrix * acceleration_gs + accel_offsets_now();
}

Eigen::Vector3d ImuModel::accel_offsets_now() const {
  return errors_.accel_offsets_gs + accel_bias_;
}

Eigen::Vector3d ImuModel::gyro_offsets_now(double time_seconds) const {
  return errors_.gyro_offsets_deg_per_s + errors_.gyro_drift_deg_per_s2 * time_seconds + gyro_bias_;
}

}  // namespace tyrn::sim
