/*
 * Tests the simulated IMU, the six face attitudes and the sensor model's attitude estimate.
 * ImuModel is driven through sample(specific force, angular rate, time, step), and the checks
 * cover four behaviours: an ideal model is exact, an inverted calibration removes the fixed
 * errors, the gyro offsets grow linearly with time, and the white noise and random walk have the
 * spread their densities predict, measured over many samples or many seeded models. MotionModel on
 * the Faces profile is stepped with next_face then advance_to, and SensorModel's quaternion
 * estimate is compared with the true attitude under a default and a matching calibration.
 */
#include "sim/imu_model.h"

#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <cmath>
#include <vector>

#include "sim/motion_model.h"
#include "sim/sensor_model.h"

namespace tyrn::sim {
namespace {

// Keeps whatever fixed errors ImuErrors holds by default (offsets, matrix, drift) but zeroes both
// noise densities and both random walks, so every sample is deterministic.
ImuErrors without_noise() {
  ImuErrors errors;
  errors.accel_noise_density = errors.accel_random_walk = 0.0;
  errors.gyro_noise_density = errors.gyro_random_walk = 0.0;
  return errors;
}

// Narrows to the float triple that ImuCalibration and correct take.
std::array<float, 3> floats(const Eigen::Vector3d& vector) {
  return {static_cast<float>(vector.x()), static_cast<float>(vector.y()),
          static_cast<float>(vector.z())};
}

// The calibration that undoes `errors`' fixed part.
ImuCalibration inverse_of(const ImuErrors& errors) {
  ImuCalibration calibration;
  // The offsets are copied unchanged while the matrix is inverted;
  // TheRightCalibrationUndoesTheFixedErrors relies on exactly this pair to recover the force.
  calibration.accel_offsets = floats(errors.accel_offsets_gs);
  const Eigen::Matrix3d inverse = errors.accel_matrix.inverse();
  for (int row = 0; row < 3; ++row) {
    for (int col = 0; col < 3; ++col) {
      // Flattens the inverse row-major: element (row, col) goes to index row * 3 + col, so (1, 2)
      // lands at 5.
      calibration.accel_matrix[static_cast<std::size_t>(row * 3 + col)] =
          static_cast<float>(inverse(row, col));
    }
  }
  // Only the gyro offsets at time zero are taken; the drift term has no place in the calibration.
  calibration.gyro_offsets = floats(errors.gyro_offsets_deg_per_s);
  return calibration;
}

// Up, down, oblique, sideways and a large force of norm sqrt(14), about 3.74 g, so matrix errors
// show on every axis and at more than one magnitude.
const Eigen::Vector3d FORCES[] = {
    {0.0, 0.0, 1.0}, {0.0, 0.0, -1.0}, {0.7, -0.7, 0.1}, {-1.0, 0.2, 0.0}, {3.0, 1.0, -2.0}};

TEST(ImuModel, AnIdealImuReadsTheTruth) {
  ImuModel model(ImuErrors::ideal(), 7);
  for (const Eigen::Vector3d& force : FORCES) {
    // Twice the force doubles as the angular rate so the gyro path sees nonzero inputs too;
    // EXPECT_EQ demands an exact pass-through.
    const ImuReading reading = model.sample(force, 2.0 * force, 30.0, 0.01);
    EXPECT_EQ(reading.acceleration_gs, force);
    EXPECT_EQ(reading.angular_rate_deg_per_s, 2.0 * force);
  }
}

TEST(ImuModel, TheRightCalibrationUndoesTheFixedErrors) {
  const ImuErrors errors = without_noise();
  const ImuCalibration calibration = inverse_of(errors);
  ImuModel model(errors, 7);
  for (const Eigen::Vector3d& force : FORCES) {
    // Zero rotation at time zero keeps gyro drift out of the accelerometer check.
    const ImuReading reading = model.sample(force, Eigen::Vector3d::Zero(), 0.0, 0.01);
    // Uncorrected, the reading is off by the offsets at least.
    EXPECT_GT((reading.acceleration_gs - force).norm(), 0.02);
    const std::array<float, 3> corrected = correct(
        floats(reading.acceleration_gs), calibration.accel_offsets, calibration.accel_matrix);
    // The 1e-5 tolerance absorbs the float narrowing of both the reading and the calibration.
    for (int axis = 0; axis < 3; ++axis) EXPECT_NEAR(corrected[axis], force[axis], 1e-5);
  }
}

TEST(ImuModel, TheGyroscopeOffsetsDriftWithTime) {
  const ImuErrors errors = without_noise();
  ImuModel model(errors, 7);
  for (const double seconds : {0.0, 10.0, 600.0}) {
    // The offset is linear in time: at 600 s it is the base offset plus 600 times the drift.
    const Eigen::Vector3d expected =
        errors.gyro_offsets_deg_per_s + errors.gyro_drift_deg_per_s2 * seconds;
    // Checked both directly and as added onto the true rate (1, 2, 3) in a reading.
    EXPECT_TRUE(model.gyro_offsets_now(seconds).isApprox(expected, 1e-12));
    const ImuReading reading =
        model.sample(Eigen::Vector3d::UnitZ(), Eigen::Vector3d(1, 2, 3), seconds, 0.01);
    EXPECT_TRUE(
        reading.angular_rate_deg_per_s.isApprox(Eigen::Vector3d(1, 2, 3) + expected, 1e-12));
  }
}

// White noise of one sample is density * sqrt(rate), whatever the rate.
TEST(ImuModel, WhiteNoiseFollowsItsDensityAndTheRate) {
  for (const double rate : {100.0, 1000.0}) {
    ImuErrors errors = ImuErrors::ideal();
    errors.accel_noise_density = 200e-6;
    errors.gyro_noise_density = 0.02;
    ImuModel model(errors, 11);
    constexpr int COUNT = 20000;
    double accel_squares = 0.0;
    double gyro_squares = 0.0;
    // 20000 samples over three axes give 60000 values; the RMS estimate's relative error is about
    // 1/sqrt(120000), near 0.3 %, well inside the 3 % allowed.
    for (int i = 0; i < COUNT; ++i) {
      const ImuReading reading =
          model.sample(Eigen::Vector3d::Zero(), Eigen::Vector3d::Zero(), i / rate, 1.0 / rate);
      accel_squares += reading.acceleration_gs.squaredNorm();
      gyro_squares += reading.angular_rate_deg_per_s.squaredNorm();
    }
    // At 1000 Hz the expected accelerometer RMS is 200e-6 * sqrt(1000), about 6.3e-3 g.
    EXPECT_NEAR(std::sqrt(accel_squares / (3 * COUNT)), 200e-6 * std::sqrt(rate),
                0.03 * 200e-6 * std::sqrt(rate));
    EXPECT_NEAR(std::sqrt(gyro_squares / (3 * COUNT)), 0.02 * std::sqrt(rate),
                0.03 * 0.02 * std::sqrt(rate));
  }
}

// A random walk's bias wanders by rw * sqrt(T) after T seconds, at any rate.
TEST(ImuModel, TheBiasWandersAsARandomWalk) {
  // Each of 300 models runs 20 s: 1000 samples at 50 Hz, 8000 at 400 Hz, and the final bias must
  // not depend on that count.
  for (const double rate : {50.0, 400.0}) {
    ImuErrors errors = ImuErrors::ideal();
    errors.accel_random_walk = 1e-3;
    errors.gyro_random_walk = 0.1;
    constexpr int MODELS = 300;
    constexpr double SECONDS = 20.0;
    double accel_squares = 0.0;
    double gyro_squares = 0.0;
    for (int seed = 0; seed < MODELS; ++seed) {
      // Each seed gives an independent walk, so the spread is taken across models rather than
      // across time.
      ImuModel model(errors, static_cast<std::uint64_t>(seed));
      for (int i = 0; i < static_cast<int>(SECONDS * rate); ++i) {
        model.sample(Eigen::Vector3d::Zero(), Eigen::Vector3d::Zero(), i / rate, 1.0 / rate);
      }
      // The gyro offsets are read at SECONDS so the (here zero) drift is evaluated at the end of
      // the run.
      accel_squares += model.accel_offsets_now().squaredNorm();
      gyro_squares += model.gyro_offsets_now(SECONDS).squaredNorm();
    }
    // Expected 1e-3 * sqrt(20), about 4.47e-3 g, within 10 % over 900 values.
    EXPECT_NEAR(std::sqrt(accel_squares / (3 * MODELS)), 1e-3 * std::sqrt(SECONDS),
                0.1 * 1e-3 * std::sqrt(SECONDS));
    EXPECT_NEAR(std::sqrt(gyro_squares / (3 * MODELS)), 0.1 * std::sqrt(SECONDS),
                0.1 * 0.1 * std::sqrt(SECONDS));
  }
}

TEST(Faces, EachFaceTurnsItsNamedAxisUp) {
  // The order of this array fixes the face numbering: face 0 has +z up, face 1 has −z up, and so
  // on.
  const Eigen::Vector3d axes[FACE_COUNT] = {Eigen::Vector3d::UnitZ(), -Eigen::Vector3d::UnitZ(),
                                            Eigen::Vector3d::UnitX(), -Eigen::Vector3d::UnitX(),
                                            Eigen::Vector3d::UnitY(), -Eigen::Vector3d::UnitY()};
  for (int face = 0; face < FACE_COUNT; ++face) {
    EXPECT_TRUE((face_attitude(face) * axes[face]).isApprox(Eigen::Vector3d::UnitZ(), 1e-12))
        << face_name(face);
  }
  // Stepping starts from face 0, so step % FACE_COUNT wraps back to 0 after six calls.
  MotionModel model(MotionProfile::Faces);
  for (int step = 1; step <= FACE_COUNT; ++step) {
    model.next_face();
    model.advance_to(step * 0.5);  // lying still keeps the face
    EXPECT_EQ(model.face(), step % FACE_COUNT);
    EXPECT_TRUE(model.state().attitude.isApprox(face_attitude(step % FACE_COUNT), 1e-12));
  }
}

// angularDistance gives radians; this converts to degrees.
double angle_degrees(const Eigen::Quaterniond& a, const Eigen::Quaterniond& b) {
  return a.angularDistance(b) * 180.0 / 3.14159265358979;
}

// The board's attitude estimate leans as far as its corrected accelerometer is wrong, and
// stands true under the right calibration.
TEST(SensorModel, TheAttitudeEstimateFollowsTheBoardsImuCalibration) {
  const ImuErrors errors = without_noise();
  struct Row {
    ImuCalibration calibration;
    double min_degrees;
    double max_degrees;
  };
  // An empty calibration leaves the fixed errors in, tilting the estimate between 1 and 5 degrees;
  // the exact inverse must bring it under 0.01.
  const Row rows[] = {{ImuCalibration{}, 1.0, 5.0}, {inverse_of(errors), 0.0, 0.01}};
  for (int face = 0; face < FACE_COUNT; ++face) {
    for (const Row& row : rows) {
      // No magnetometer distortion or noise, so only the IMU errors can move the estimate.
      SensorModel sensors(MagnetometerDistortion{}, 0.0, errors, 3);
      MotionState motion;
      motion.attitude = face_attitude(face);
      const core::DataPacketValues values =
          sensors.sample(motion, 1.0, 0.01, MagnetometerCorrection{}, row.calibration);
      const Eigen::Quaterniond estimate(values.est_quaternion_w, values.est_quaternion_x,
                                        values.est_quaternion_y, values.est_quaternion_z);
      const double off = angle_degrees(estimate, motion.attitude);
      EXPECT_GE(off, row.min_degrees) << face_name(face);
      EXPECT_LE(off, row.max_degrees) << face_name(face);
    }
  }
}

}  // namespace
}  // namespace tyrn::sim
