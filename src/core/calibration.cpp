#include "core/calibration.h"

#include <Eigen/Dense>
#include <cmath>
#include <cstddef>

namespace tyrn::core {
namespace {

constexpr std::size_t kMinSamples = 10;
constexpr int kTerms = 9;  // x², y², z², 2xy, 2xz, 2yz, 2x, 2y, 2z
// Absolute on purpose: the quadric's coefficients are solved in the readings' own units.
constexpr float kSingularValueFloor = 1e-6f;

using Vector9f = Eigen::Matrix<float, kTerms, 1>;
using Matrix9f = Eigen::Matrix<float, kTerms, kTerms>;

bool all_finite(std::span<const MagnetometerSample> samples) {
  for (const MagnetometerSample& s : samples) {
    if (!std::isfinite(s.x) || !std::isfinite(s.y) || !std::isfinite(s.z)) return false;
  }
  return true;
}

// One row per sample, in arrival order, for the quadric
// a·x² + b·y² + c·z² + 2d·xy + 2e·xz + 2f·yz + 2g·x + 2h·y + 2i·z = 1.
Eigen::MatrixXf design_matrix(std::span<const MagnetometerSample> samples) {
  Eigen::MatrixXf d(static_cast<Eigen::Index>(samples.size()), kTerms);
  Eigen::Index row = 0;
  for (const MagnetometerSample& s : samples) {
    const float x2 = 2.0f * s.x;
    const float y2 = 2.0f * s.y;
    const float z2 = 2.0f * s.z;
    d(row, 0) = s.x * s.x;
    d(row, 1) = s.y * s.y;
    d(row, 2) = s.z * s.z;
    d(row, 3) = x2 * s.y;
    d(row, 4) = x2 * s.z;
    d(row, 5) = y2 * s.z;
    d(row, 6) = x2;
    d(row, 7) = y2;
    d(row, 8) = z2;
    ++row;
  }
  return d;
}

// Minimum-norm least-squares solution of D·p = 1 through the SVD of D, dropping every singular
// direction whose value is at or below kSingularValueFloor. D is factored in place as D·P = Q·R
// and the 9×9 R·Pᵀ is decomposed as Ur·Σ·Vᵀ, so D = (Q·Ur)·Σ·Vᵀ with U = Q·Ur. Uᵀ·1 is then
// Urᵀ·(Qᵀ·1), which never materialises the n×9 U: the only per-sample storage is D itself and
// the projected right-hand side. D is overwritten.
std::optional<Vector9f> solve_min_norm(Eigen::MatrixXf& d) {
  const Eigen::Index n = d.rows();
  const Eigen::ColPivHouseholderQR<Eigen::Ref<Eigen::MatrixXf>> qr(d);

  // Qᵀ·1, one reflector Hk = I − τk·vk·vkᵀ at a time (vk = [1; essential part below the
  // diagonal]), written out because Eigen's vector path allocates an n-float temporary per
  // reflector.
  Eigen::VectorXf projected = Eigen::VectorXf::Ones(n);
  for (Eigen::Index k = 0; k < kTerms; ++k) {
    const Eigen::Index below = n - k - 1;
    const auto essential = qr.matrixQR().col(k).tail(below);
    auto tail = projected.tail(below);
    const float step = qr.hCoeffs()(k) * (projected(k) + essential.dot(tail));
    projected(k) -= step;
    tail -= step * essential;
  }

  const Matrix9f r = qr.matrixQR().topRows<kTerms>().triangularView<Eigen::Upper>();
  const Matrix9f r_unpermuted = r * qr.colsPermutation().transpose();
  const Eigen::JacobiSVD<Matrix9f> svd(r_unpermuted, Eigen::ComputeFullU | Eigen::ComputeFullV);
  if (svd.info() != Eigen::Success) return std::nullopt;

  Vector9f t = svd.matrixU().transpose() * projected.head<kTerms>();
  const Vector9f& sigma = svd.singularValues();
  for (int j = 0; j < kTerms; ++j) {
    t(j) = sigma(j) > kSingularValueFloor ? t(j) / sigma(j) : 0.0f;
  }
  return Vector9f(svd.matrixV() * t);
}

// The least-squares coefficients of the quadric through the samples.
std::optional<Vector9f> fit_quadric(std::span<const MagnetometerSample> samples) {
  Eigen::MatrixXf d = design_matrix(samples);
  return solve_min_norm(d);
}

// The quadric as xᵀ·M·x + 2·vᵀ·x = 1, M symmetric.
struct Quadric {
  Eigen::Matrix3f m;
  Eigen::Vector3f v;
};

Quadric quadric_of(const Vector9f& p) {
  Quadric quadric;
  quadric.m << p(0), p(3), p(4), p(3), p(1), p(5), p(4), p(5), p(2);
  quadric.v = Eigen::Vector3f(p(6), p(7), p(8));
  return quadric;
}

// M⁻¹ of the symmetric M through its adjugate; nothing when M is singular.
std::optional<Eigen::Matrix3f> symmetric_inverse(const Eigen::Matrix3f& m) {
  const float a = m(0, 0), b = m(1, 1), c = m(2, 2), d = m(0, 1), e = m(0, 2), f = m(1, 2);
  const float det = a * (b * c - f * f) - d * (c * d - e * f) + e * (d * f - e * b);
  if (det == 0.0f) return std::nullopt;
  Eigen::Matrix3f adjugate;
  adjugate(0, 0) = b * c - f * f;
  adjugate(0, 1) = e * f - c * d;
  adjugate(0, 2) = d * f - e * b;
  adjugate(1, 1) = a * c - e * e;
  adjugate(1, 2) = d * e - a * f;
  adjugate(2, 2) = a * b - d * d;
  adjugate(1, 0) = adjugate(0, 1);
  adjugate(2, 0) = adjugate(0, 2);
  adjugate(2, 1) = adjugate(1, 2);
  return Eigen::Matrix3f(adjugate / det);
}

// The symmetric W with W·W = M, which maps the ellipsoid onto a sphere; nothing when M has a
// negative eigenvalue. Decomposes M itself, not M/level; the iteration is bounded inside
// Eigen, so a pathological matrix ends as a failed decomposition rather than a hang.
std::optional<Eigen::Matrix3f> symmetric_square_root(const Eigen::Matrix3f& m) {
  const Eigen::SelfAdjointEigenSolver<Eigen::Matrix3f> eigen(m, Eigen::ComputeEigenvectors);
  if (eigen.info() != Eigen::Success) return std::nullopt;
  const Eigen::Vector3f& lambda = eigen.eigenvalues();
  if (lambda(0) < 0.0f || lambda(1) < 0.0f || lambda(2) < 0.0f) return std::nullopt;
  const Eigen::Matrix3f& q = eigen.eigenvectors();
  const Eigen::Vector3f sqrt_lambda = lambda.cwiseSqrt();
  return Eigen::Matrix3f((q * sqrt_lambda.asDiagonal()) * q.transpose());
}

// The mean distance of the samples from `centre`: the radius the corrected readings get.
// 1 when that is not a positive number.
float effective_radius(std::span<const MagnetometerSample> samples, const Eigen::Vector3f& centre) {
  float distance_sum = 0.0f;
  for (const MagnetometerSample& s : samples) {
    const float dx = s.x - centre(0);
    const float dy = s.y - centre(1);
    const float dz = s.z - centre(2);
    distance_sum += std::sqrt(dx * dx + dy * dy + dz * dz);
  }
  const float mean_radius = distance_sum / static_cast<float>(samples.size());
  return std::isfinite(mean_radius) && mean_radius > 0.0f ? mean_radius : 1.0f;
}

// Offsets `centre` and matrix W·(1/√level)·radius, or nothing when any value is not finite:
// the acceptance tests let NaN through (a NaN level or eigenvalue compares false), and a
// nearly singular M can push the centre to infinity; neither is a calibration to hand out.
std::optional<MagnetometerCalibration> finite_calibration(const Eigen::Vector3f& centre,
                                                          const Eigen::Matrix3f& w,
                                                          float level_scale, float radius) {
  MagnetometerCalibration result;
  for (int row = 0; row < 3; ++row) {
    result.offsets[row] = centre(row);
    for (int col = 0; col < 3; ++col) {
      result.scale_matrix[row * 3 + col] = (w(row, col) * level_scale) * radius;
    }
  }
  for (float value : result.offsets) {
    if (!std::isfinite(value)) return std::nullopt;
  }
  for (float value : result.scale_matrix) {
    if (!std::isfinite(value)) return std::nullopt;
  }
  return result;
}

}  // namespace

std::optional<MagnetometerCalibration> fit_ellipsoid(std::span<const MagnetometerSample> samples) {
  if (samples.size() < kMinSamples) return std::nullopt;
  // A NaN or infinity would spread through every coefficient and come out as a "calibration"
  // the device would happily store.
  if (!all_finite(samples)) return std::nullopt;

  const std::optional<Vector9f> coefficients = fit_quadric(samples);
  if (!coefficients) return std::nullopt;
  const Quadric quadric = quadric_of(*coefficients);
  const std::optional<Eigen::Matrix3f> m_inverse = symmetric_inverse(quadric.m);
  if (!m_inverse) return std::nullopt;

  const Eigen::Vector3f centre = -(*m_inverse * quadric.v);
  // Every point x on the quadric satisfies (x − centre)ᵀ·M·(x − centre) = level.
  const float level = centre.dot(quadric.m * centre) + 1.0f;
  const std::optional<Eigen::Matrix3f> w = symmetric_square_root(quadric.m);
  if (!w || level <= 0.0f) return std::nullopt;

  return finite_calibration(centre, *w, 1.0f / std::sqrt(level), effective_radius(samples, centre));
}

}  // namespace tyrn::core
