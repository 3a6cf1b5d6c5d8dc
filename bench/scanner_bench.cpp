// Throughput of the incoming stream scanner: scan, checksum, decode and derive of data
// frames fed in reads of the reader loop's size.
#include <benchmark/benchmark.h>

#include <cmath>

#include "core/data_parser.h"

namespace tyrn::core {
namespace {

constexpr std::size_t READ_SIZE = 1024;

// A stream of valid data frames with a slowly turning attitude.
Bytes data_stream(std::size_t frames) {
  Bytes stream;
  for (std::size_t i = 0; i < frames; ++i) {
    const float angle = 0.001f * static_cast<float>(i);
    const float values[] = {
        21.5f,
        101325.0f,
        0.01f,
        -0.02f,
        0.99f,  // temperature, pressure, acceleration
        0.5f,
        -0.25f,
        0.125f,  // angular rate
        20.0f,
        -5.0f,
        42.0f,  // magnetic field
        1.5f,
        -3.0f,  // position, velocity
        std::cos(angle),
        std::sin(angle),
        0.0f,
        0.0f,  // attitude
    };
    Bytes payload;
    write_f64_le(payload, 0.01 * static_cast<double>(i));
    for (const float value : values) write_f32_le(payload, value);
    FramedPacket::make(HEADER_DATA, 0, std::move(payload)).append_to(stream);
  }
  return stream;
}

void BM_StreamScanner(benchmark::State& state) {
  const auto frames = static_cast<std::size_t>(state.range(0));
  const Bytes stream = data_stream(frames);
  const ByteView view(stream);
  std::size_t delivered = 0;
  for (auto _ : state) {
    StreamParser parser;
    for (std::size_t offset = 0; offset < view.size(); offset += READ_SIZE) {
      parser.feed(view.subspan(offset, std::min(READ_SIZE, view.size() - offset)));
      while (auto packet = parser.next_packet()) {
        benchmark::DoNotOptimize(*packet);
        ++delivered;
      }
    }
  }
  if (delivered != frames * static_cast<std::size_t>(state.iterations())) {
    state.SkipWithError("frames were lost");
  }
  state.counters["frames_per_second"] =
      benchmark::Counter(static_cast<double>(delivered), benchmark::Counter::kIsRate);
  state.SetBytesProcessed(static_cast<std::int64_t>(stream.size()) * state.iterations());
}
BENCHMARK(BM_StreamScanner)->Arg(10'000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tyrn::core

BENCHMARK_MAIN();
