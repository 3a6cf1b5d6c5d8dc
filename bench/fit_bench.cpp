// Time per ellipsoid fit and the peak heap memory it adds, per sample.
//
// Eigen takes its matrices from malloc, not operator new, so replacing operator new alone would
// miss the design matrix. This binary interposes the malloc family instead (operator new in
// libstdc++ ends in malloc too) and tracks the bytes live and their peak.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <numbers>
#include <random>
#include <vector>

#include "core/calibration.h"

extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* ptr, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
void __libc_free(void* ptr);
}

namespace {

std::atomic<std::int64_t> g_live_bytes{0};
std::atomic<std::int64_t> g_peak_bytes{0};

void note_allocated(void* ptr) {
  if (ptr == nullptr) return;
  const auto size = static_cast<std::int64_t>(malloc_usable_size(ptr));
  const std::int64_t live = g_live_bytes.fetch_add(size, std::memory_order_relaxed) + size;
  std::int64_t peak = g_peak_bytes.load(std::memory_order_relaxed);
  while (live > peak && !g_peak_bytes.compare_exchange_weak(peak, live)) {
  }
}

void note_freed(void* ptr) {
  if (ptr == nullptr) return;
  g_live_bytes.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(ptr)),
                         std::memory_order_relaxed);
}

}  // namespace

extern "C" {

void* malloc(std::size_t size) noexcept {
  void* ptr = __libc_malloc(size);
  note_allocated(ptr);
  return ptr;
}

void* calloc(std::size_t count, std::size_t size) noexcept {
  void* ptr = __libc_calloc(count, size);
  note_allocated(ptr);
  return ptr;
}

void* realloc(void* ptr, std::size_t size) noexcept {
  const auto old_size = ptr != nullptr ? static_cast<std::int64_t>(malloc_usable_size(ptr)) : 0;
  void* moved = __libc_realloc(ptr, size);
  if (moved != nullptr || size == 0) {  // on failure the old block stays live
    g_live_bytes.fetch_sub(old_size, std::memory_order_relaxed);
    note_allocated(moved);
  }
  return moved;
}

void* memalign(std::size_t alignment, std::size_t size) noexcept {
  void* ptr = __libc_memalign(alignment, size);
  note_allocated(ptr);
  return ptr;
}

void* aligned_alloc(std::size_t alignment, std::size_t size) noexcept {
  return memalign(alignment, size);
}

int posix_memalign(void** out, std::size_t alignment, std::size_t size) noexcept {
  void* ptr = memalign(alignment, size);
  if (ptr == nullptr) return ENOMEM;
  *out = ptr;
  return 0;
}

void free(void* ptr) noexcept {
  note_freed(ptr);
  __libc_free(ptr);
}

}  // extern "C"

namespace {

using tyrn::core::MagnetometerSample;

// Readings of a turned device: a tilted, off-centre ellipsoid covered evenly (Fibonacci lattice)
// with a little sensor noise from a fixed seed, so every run fits the same data.
std::vector<MagnetometerSample> turned_device_readings(std::size_t count) {
  const double golden_angle = std::numbers::pi * (3.0 - std::sqrt(5.0));
  const double tilt = 0.5;
  const double c = std::cos(tilt), s = std::sin(tilt);
  std::minstd_rand noise_source(12345);
  std::uniform_real_distribution<double> noise(-0.3, 0.3);
  std::vector<MagnetometerSample> samples;
  samples.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const double y = 1.0 - 2.0 * (static_cast<double>(i) + 0.5) / static_cast<double>(count);
    const double ring = std::sqrt(1.0 - y * y);
    const double phi = golden_angle * static_cast<double>(i);
    const double ex = 55.0 * ring * std::cos(phi);
    const double ey = 42.0 * y;
    const double ez = 38.0 * ring * std::sin(phi);
    samples.push_back({static_cast<float>(12.0 + c * ex - s * ey + noise(noise_source)),
                       static_cast<float>(-7.0 + s * ex + c * ey + noise(noise_source)),
                       static_cast<float>(20.0 + ez + noise(noise_source))});
  }
  return samples;
}

void BM_FitEllipsoid(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  const std::vector<MagnetometerSample> samples = turned_device_readings(count);
  std::int64_t worst_extra_bytes = 0;
  for (auto _ : state) {
    const std::int64_t before = g_live_bytes.load();
    g_peak_bytes.store(before);
    auto fit = tyrn::core::fit_ellipsoid(samples);
    worst_extra_bytes = std::max(worst_extra_bytes, g_peak_bytes.load() - before);
    if (!fit) {
      state.SkipWithError("fit gave no result");
      break;
    }
    benchmark::DoNotOptimize(fit);
  }
  state.SetComplexityN(state.range(0));
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.counters["peak_extra_bytes"] = static_cast<double>(worst_extra_bytes);
  state.counters["peak_bytes_per_sample"] =
      static_cast<double>(worst_extra_bytes) / static_cast<double>(count);
}

BENCHMARK(BM_FitEllipsoid)
    ->Arg(1'000)
    ->Arg(10'000)
    ->Arg(100'000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

}  // namespace

BENCHMARK_MAIN();
