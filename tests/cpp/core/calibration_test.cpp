/*
 * Checks fit_ellipsoid against magnetometer readings laid on known spheres and ellipsoids. Helpers
 * spread points evenly over a unit sphere, then stretch, rotate and shift them. The tests compare
 * the fitted offsets with the centre, and the nine-entry row-major scale matrix with the
 * correction that maps the cloud onto a sphere whose radius is the mean distance from the centre.
 * Other tests feed too few, flat, non-finite or overflowing readings and expect no result, and one
 * requires repeated fits to match bit for bit.
 */
#include "core/calibration.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <numbers>
#include <optional>
#include <vector>

namespace tyrn::core {
namespace {

using Vec3 = std::array<double, 3>;
using Mat3 = std::array<Vec3, 3>;

constexpr Mat3 kIdentity = {{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};

// Evenly spread unit directions (a Fibonacci lattice): the same points on every run.
std::vector<Vec3> unit_directions(std::size_t count) {
  // Each point turns by this angle (about 2.4 rad) around the y axis from the one before, so no
  // two successive points line up.
  const double golden_angle = std::numbers::pi * (3.0 - std::sqrt(5.0));
  std::vector<Vec3> directions;
  directions.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    // Heights fall in equal steps from near 1 to near -1, offset by half a step so no point sits
    // on a pole; a count of 2 gives y = 0.5 and y = -0.5.
    const double y = 1.0 - 2.0 * (static_cast<double>(i) + 0.5) / static_cast<double>(count);
    // The ring radius at height y keeps every point at distance 1 from the origin.
    const double ring = std::sqrt(1.0 - y * y);
    const double phi = golden_angle * static_cast<double>(i);
    directions.push_back({ring * std::cos(phi), y, ring * std::sin(phi)});
  }
  return directions;
}

// Points centre + rotation·diag(semi_axes)·u for each lattice direction u.
std::vector<MagnetometerSample> ellipsoid_samples(std::size_t count, const Vec3& centre,
                                                  const Vec3& semi_axes,
                                                  const Mat3& rotation = kIdentity) {
  std::vector<MagnetometerSample> samples;
  samples.reserve(count);
  for (const Vec3& u : unit_directions(count)) {
    Vec3 p{};
    for (int row = 0; row < 3; ++row) {
      p[row] = centre[row];
      // The semi-axes stretch u component by component before the rotation is applied, so they are
      // the ellipsoid's axes in its own frame.
      for (int k = 0; k < 3; ++k) p[row] += rotation[row][k] * semi_axes[k] * u[k];
    }
    // Narrowing to float moves each point slightly off the exact surface, which the tolerances in
    // the tests allow for.
    samples.push_back(
        {static_cast<float>(p[0]), static_cast<float>(p[1]), static_cast<float>(p[2])});
  }
  return samples;
}

std::vector<MagnetometerSample> sphere_samples(std::size_t count, const Vec3& centre,
                                               double radius) {
  return ellipsoid_samples(count, centre, {radius, radius, radius});
}

// Rotation about z, then y, then x.
Mat3 rotation_from_angles(double about_x, double about_y, double about_z) {
  const double cx = std::cos(about_x), sx = std::sin(about_x);
  const double cy = std::cos(about_y), sy = std::sin(about_y);
  const double cz = std::cos(about_z), sz = std::sin(about_z);
  const Mat3 rx = {{{1, 0, 0}, {0, cx, -sx}, {0, sx, cx}}};
  const Mat3 ry = {{{cy, 0, sy}, {0, 1, 0}, {-sy, 0, cy}}};
  const Mat3 rz = {{{cz, -sz, 0}, {sz, cz, 0}, {0, 0, 1}}};
  auto multiply = [](const Mat3& l, const Mat3& r) {
    Mat3 out{};
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j)
        for (int k = 0; k < 3; ++k) out[i][j] += l[i][k] * r[k][j];
    return out;
  };
  // The product is rx·ry·rz, so on a column vector the z rotation acts first.
  return multiply(rx, multiply(ry, rz));
}

double mean_distance(const std::vector<MagnetometerSample>& samples, const Vec3& centre) {
  double sum = 0.0;
  for (const MagnetometerSample& s : samples) {
    sum += std::hypot(s.x - centre[0], s.y - centre[1], s.z - centre[2]);
  }
  return sum / static_cast<double>(samples.size());
}

void expect_offsets_near(const MagnetometerCalibration& fit, const Vec3& expected,
                         double tolerance) {
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(fit.offsets[i], expected[i], tolerance) << "offset " << i;
}

void expect_matrix_near(const MagnetometerCalibration& fit, const Mat3& expected,
                        double tolerance) {
  for (int row = 0; row < 3; ++row) {
    for (int col = 0; col < 3; ++col) {
      // The scale matrix is stored flat, row by row, as index row * 3 + col.
      EXPECT_NEAR(fit.scale_matrix[row * 3 + col], expected[row][col], tolerance)
          << "element (" << row << ", " << col << ")";
    }
  }
}

TEST(FitEllipsoid, SphereEnclosingOriginGivesItsCentreAndIdentity) {
  const Vec3 centre = {10.0, -5.0, 3.0};
  // For a sphere, the mean distance equals the radius, so no axis needs rescaling and the matrix
  // should be the identity.
  const auto fit = fit_ellipsoid(sphere_samples(500, centre, 50.0));
  ASSERT_TRUE(fit.has_value());
  expect_offsets_near(*fit, centre, 1e-3);
  expect_matrix_near(*fit, kIdentity, 1e-4);
}

TEST(FitEllipsoid, AxisAlignedEllipsoidGivesDiagonalScaledToMeanRadius) {
  const Vec3 centre = {5.0, 5.0, 5.0};
  const auto samples = ellipsoid_samples(800, centre, {60.0, 40.0, 30.0});
  const auto fit = fit_ellipsoid(samples);
  ASSERT_TRUE(fit.has_value());
  expect_offsets_near(*fit, centre, 1e-3);
  const double r_eff = mean_distance(samples, centre);
  // Each axis is scaled onto the mean distance. The 60 axis shrinks by r_eff / 60, and the 30 axis
  // grows by r_eff / 30, because r_eff lies between the shortest and longest semi-axis.
  const Mat3 expected = {{{r_eff / 60.0, 0, 0}, {0, r_eff / 40.0, 0}, {0, 0, r_eff / 30.0}}};
  expect_matrix_near(*fit, expected, 1e-4);
}

TEST(FitEllipsoid, RotatedEllipsoidIsCorrectedOntoSphereOfMeanRadius) {
  const Vec3 centre = {-12.0, 7.0, 20.0};
  const auto samples =
      ellipsoid_samples(1000, centre, {55.0, 35.0, 25.0}, rotation_from_angles(0.4, -0.7, 1.1));
  const auto fit = fit_ellipsoid(samples);
  ASSERT_TRUE(fit.has_value());
  expect_offsets_near(*fit, centre, 1e-3);

  const auto& a = fit->scale_matrix;
  // A rotated ellipsoid needs a symmetric correction matrix, so mirrored off-diagonal entries must
  // agree.
  EXPECT_NEAR(a[1], a[3], 1e-5);
  EXPECT_NEAR(a[2], a[6], 1e-5);
  EXPECT_NEAR(a[5], a[7], 1e-5);
  // A diagonal result would pass the symmetry checks, so the off-diagonal entries must also carry
  // real weight.
  EXPECT_GT(std::abs(a[1]) + std::abs(a[2]) + std::abs(a[5]), 0.05) << "rotation not undone";

  const double r_eff = mean_distance(samples, centre);
  for (const MagnetometerSample& s : samples) {
    // Every sample, once shifted by the offsets and multiplied by the matrix, must land within
    // 0.01% of the mean distance.
    const Vec3 m = {s.x - fit->offsets[0], s.y - fit->offsets[1], s.z - fit->offsets[2]};
    Vec3 corrected{};
    for (int row = 0; row < 3; ++row) {
      for (int k = 0; k < 3; ++k) corrected[row] += a[row * 3 + k] * m[k];
    }
    ASSERT_NEAR(std::hypot(corrected[0], corrected[1], corrected[2]), r_eff, 1e-4 * r_eff)
        << "sample (" << s.x << ", " << s.y << ", " << s.z << ")";
  }
}

TEST(FitEllipsoid, SphereNotEnclosingOriginGivesNoResult) {
  // This sphere spans x from 10 to 30, so the origin lies outside the readings.
  EXPECT_FALSE(fit_ellipsoid(sphere_samples(500, {20.0, 0.0, 0.0}, 10.0)).has_value());
}

TEST(FitEllipsoid, NeedsAtLeastTenSamples) {
  // Ten is the fewest samples the fit accepts, so the lattice's first ten points must still give
  // the exact centre.
  const auto ten = sphere_samples(10, {10.0, -5.0, 3.0}, 50.0);
  const std::span<const MagnetometerSample> all(ten);

  EXPECT_FALSE(fit_ellipsoid({}).has_value());
  EXPECT_FALSE(fit_ellipsoid(all.first(1)).has_value());
  EXPECT_FALSE(fit_ellipsoid(all.first(9)).has_value());

  const auto fit = fit_ellipsoid(all);
  ASSERT_TRUE(fit.has_value());
  expect_offsets_near(*fit, {10.0, -5.0, 3.0}, 1e-3);
  expect_matrix_near(*fit, kIdentity, 1e-4);
}

TEST(FitEllipsoid, SamplesInOnePlaneGiveNoResult) {
  // A flat ring says nothing about z: the quadric is degenerate.
  std::vector<MagnetometerSample> ring;
  // Dropping every z value leaves a flat disc of points.
  for (const MagnetometerSample& s : sphere_samples(200, {0.0, 0.0, 0.0}, 40.0)) {
    ring.push_back({s.x, s.y, 0.0f});
  }
  EXPECT_FALSE(fit_ellipsoid(ring).has_value());
}

TEST(FitEllipsoid, AnyNonFiniteComponentGivesNoResult) {
  constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
  constexpr float kInf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* name;
    std::size_t index;
    int component;
    float value;
  };
  const Case cases[] = {
      {"NaN x in first sample", 0, 0, kNaN},   {"NaN y in middle sample", 250, 1, kNaN},
      {"+inf z in last sample", 499, 2, kInf}, {"-inf x in middle sample", 123, 0, -kInf},
      {"-NaN z in first sample", 0, 2, -kNaN},
  };
  const auto good = sphere_samples(500, {10.0, -5.0, 3.0}, 50.0);
  ASSERT_TRUE(fit_ellipsoid(good).has_value());
  for (const Case& c : cases) {
    auto samples = good;
    // Taking field addresses lets the case pick x, y or z by number.
    float* fields[] = {&samples[c.index].x, &samples[c.index].y, &samples[c.index].z};
    *fields[c.component] = c.value;
    EXPECT_FALSE(fit_ellipsoid(samples).has_value()) << c.name;
  }
}

TEST(FitEllipsoid, ReadingsTooLargeToSquareGiveNoResult) {
  // Finite readings whose squares overflow float make the design matrix non-finite.
  for (double radius : {1e20, 1e30, 3e38}) {
    EXPECT_FALSE(fit_ellipsoid(sphere_samples(100, {0.0, 0.0, 0.0}, radius)).has_value())
        << "radius " << radius;
  }
}

TEST(FitEllipsoid, SameSequenceGivesBitIdenticalResult) {
  const auto samples =
      ellipsoid_samples(2000, {3.0, -8.0, 11.0}, {48.0, 52.0, 45.0}, rotation_from_angles(1, 2, 3));
  const auto copy = samples;  // a different buffer, possibly differently aligned work areas
  const auto first = fit_ellipsoid(samples);
  const auto second = fit_ellipsoid(samples);
  const auto third = fit_ellipsoid(copy);
  ASSERT_TRUE(first && second && third);
  // memcmp demands identical bits, which is stricter than the near-equality checks elsewhere.
  for (const auto* other : {&*second, &*third}) {
    EXPECT_EQ(std::memcmp(first->offsets.data(), other->offsets.data(), sizeof first->offsets), 0);
    EXPECT_EQ(std::memcmp(first->scale_matrix.data(), other->scale_matrix.data(),
                          sizeof first->scale_matrix),
              0);
  }
}

}  // namespace
}  // namespace tyrn::core
