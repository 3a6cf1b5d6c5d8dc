// Throughput of the incoming stream scanner: scan, checksum, decode and derive of data
// frames fed in reads of the reader loop's size.
#include <benchmark/benchmark.h>

#include <cmath>

#include "core/data_parser.h"
#include "core/tyrn_packets.h"

namespace tyrn::core {
namespace {

// Each feed call gets at most this many bytes, so a frame can be split across two feeds.
constexpr std::size_t READ_SIZE = 1024;

// A stream of valid data frames with a slowly turning attitude.
Bytes data_stream(std::size_t frames) {
  Bytes stream;
  for (std::size_t i = 0; i < frames; ++i) {
    // Timestamps step by 0.01 s, so frame 100 is stamped 1.0 s. The attitude angle grows 0.001 per
    // frame.
    const float angle = 0.001f * static_cast<float>(i);
    const DataPacketValues values{.timestamp_seconds = 0.01 * static_cast<double>(i),
                                  .temperature_celsius = 21.5f,
                                  .pressure_pascals = 101325.0f,
                                  .raw_acceleration_x_gs = 0.01f,
                                  .raw_acceleration_y_gs = -0.02f,
                                  .raw_acceleration_z_gs = 0.99f,
                                  .raw_angular_rate_x_deg_per_s = 0.5f,
                                  .raw_angular_rate_y_deg_per_s = -0.25f,
                                  .raw_angular_rate_z_deg_per_s = 0.125f,
                                  .magnetic_field_x_microteslas = 20.0f,
                                  .magnetic_field_y_microteslas = -5.0f,
                                  .magnetic_field_z_microteslas = 42.0f,
                                  .est_position_z_meters = 1.5f,
                                  .est_velocity_z_meters_per_s = -3.0f,
                                  .est_quaternion_w = std::cos(angle),
                                  .est_quaternion_x = std::sin(angle)};
    FramedPacket::make(HEADER_DATA, 0, encode_data_payload(values)).append_to(stream);
  }
  return stream;
}

void BM_StreamScanner(benchmark::State& state) {
  const auto frames = static_cast<std::size_t>(state.range(0));
  const Bytes stream = data_stream(frames);
  const ByteView view(stream);
  std::size_t delivered = 0;
  for (auto _ : state) {
    // A new parser each iteration, so no buffered bytes carry over from the previous pass.
    StreamParser parser;
    for (std::size_t offset = 0; offset < view.size(); offset += READ_SIZE) {
      // The last chunk is shorter: a 2500-byte stream is fed as 1024, 1024 and 452 bytes.
      parser.feed(view.subspan(offset, std::min(READ_SIZE, view.size() - offset)));
      // Every complete packet is taken out after each feed, as a reader loop would do.
      while (auto packet = parser.next_packet()) {
        benchmark::DoNotOptimize(*packet);
        ++delivered;
      }
    }
  }
  // delivered adds up over all iterations, so the expected total is frames times iterations.
  if (delivered != frames * static_cast<std::size_t>(state.iterations())) {
    state.SkipWithError("frames were lost");
  }
  // kIsRate divides the count by the elapsed time, which gives frames per second.
  state.counters["frames_per_second"] =
      benchmark::Counter(static_cast<double>(delivered), benchmark::Counter::kIsRate);
  // Bytes processed is the whole stream once per iteration, so the library can also report a byte
  // rate.
  state.SetBytesProcessed(static_cast<std::int64_t>(stream.size()) * state.iterations());
}
BENCHMARK(BM_StreamScanner)->Arg(10'000)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace tyrn::core

BENCHMARK_MAIN();
