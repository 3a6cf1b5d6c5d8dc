// Magnetometer ellipsoid fit: hard-iron offsets and soft-iron correction matrix.
//
// Threads: pure functions of their arguments; reentrant, any thread.
#pragma once

#include <array>
#include <optional>
#include <span>

namespace tyrn::core {

struct MagnetometerSample {
  float x = 0.0f;
  float y = 0.0f;
  float z = 0.0f;
};

struct MagnetometerCalibration {
  std::array<float, 3> offsets{};       // centre of the fitted ellipsoid, microtesla
  std::array<float, 9> scale_matrix{};  // row-major 3x3 correction
};

// Least-squares quadric fit in single precision. No result (an ordinary outcome) for
// fewer than 10 samples, a degenerate or non-ellipsoidal fit, or non-finite samples.
std::optional<MagnetometerCalibration> fit_ellipsoid(std::span<const MagnetometerSample> samples);

}  // namespace tyrn::core
