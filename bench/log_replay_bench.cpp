// Mock log streaming: replay rate through a started mock client, memory held by the stream
// thread, and pacing accuracy of realtime replays; memory of the calibration listener.
//
// The stream thread's memory is measured with a replaced operator new that tags every
// block allocated on a thread marked for counting; a tagged block stays counted until it
// is freed, whichever thread frees it. Frames already sent belong to the channel, not to
// the stream thread, so the consumer runs on the stream thread's CPU at real-time priority:
// every send wakes it and it preempts the stream thread at once, the channel holds next to
// nothing, and the peak is what the stream thread itself holds.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../tests/cpp/client/log_file_writer.h"
#include "client/calibration_listener.h"
#include "client/channel.h"
#include "client/client_error.h"
#include "client/device_client.h"
#include "client/log_replay_thread.h"
#include "client/mock_serial.h"

namespace {

thread_local bool t_counting = false;
std::atomic<std::int64_t> g_live_bytes{0};
std::atomic<std::int64_t> g_peak_bytes{0};

// Every block starts with its size and whether it counts; 16 bytes keep the alignment.
struct alignas(16) BlockHeader {
  std::size_t size;
  bool counted;
};
static_assert(sizeof(BlockHeader) == 16);

void* allocate(std::size_t size) {
  void* raw = std::malloc(sizeof(BlockHeader) + size);
  if (raw == nullptr) return nullptr;
  auto* header = static_cast<BlockHeader*>(raw);
  header->size = size;
  header->counted = t_counting;
  if (header->counted) {
    const auto bytes = static_cast<std::int64_t>(size);
    const std::int64_t live = g_live_bytes.fetch_add(bytes, std::memory_order_relaxed) + bytes;
    std::int64_t peak = g_peak_bytes.load(std::memory_order_relaxed);
    while (live > peak && !g_peak_bytes.compare_exchange_weak(peak, live)) {
    }
  }
  return header + 1;
}

void release(void* ptr) noexcept {
  if (ptr == nullptr) return;
  auto* header = static_cast<BlockHeader*>(ptr) - 1;
  if (header->counted) {
    g_live_bytes.fetch_sub(static_cast<std::int64_t>(header->size), std::memory_order_relaxed);
  }
  std::free(header);
}

}  // namespace

void* operator new(std::size_t size) {
  if (void* ptr = allocate(size)) return ptr;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
  if (void* ptr = allocate(size)) return ptr;
  throw std::bad_alloc();
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return allocate(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return allocate(size);
}
void operator delete(void* ptr) noexcept {
  release(ptr);
}
void operator delete[](void* ptr) noexcept {
  release(ptr);
}
void operator delete(void* ptr, std::size_t) noexcept {
  release(ptr);
}
void operator delete[](void* ptr, std::size_t) noexcept {
  release(ptr);
}
void operator delete(void* ptr, const std::nothrow_t&) noexcept {
  release(ptr);
}
void operator delete[](void* ptr, const std::nothrow_t&) noexcept {
  release(ptr);
}

namespace tyrn::client {
namespace {

using stream_testing::LogFileWriter;
using stream_testing::TempDir;
using Clock = std::chrono::steady_clock;

void pin_to_first_cpu() {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  CPU_SET(0, &cpus);
  pthread_setaffinity_np(pthread_self(), sizeof cpus, &cpus);
}

constexpr std::uint32_t TICKS_PER_SECOND = 168'000'000;

// Record types cycle A, B, I, M: 11 + 11 + 20 + 12 bytes in the file, each sent as its
// record minus the type byte plus 10 bytes of frame.
std::uint64_t written_bytes_for(std::size_t records) {
  constexpr std::uint64_t frame_sizes[] = {20, 20, 29, 21};
  std::uint64_t bytes = 0;
  for (std::size_t i = 0; i < records; ++i) bytes += frame_sizes[i % 4];
  return bytes + (core::LOG_HEADER_SIZE + 10);
}

// A log of `records` records at 1 kHz, written once per size for the whole run.
const std::string& log_of(std::size_t records) {
  static TempDir dir;
  static std::map<std::size_t, std::string> paths;
  auto& path = paths[records];
  if (path.empty()) {
    path = (dir / ("log-" + std::to_string(records) + ".bin")).string();
    LogFileWriter().records(records, TICKS_PER_SECOND / 1000).write_to(path);
  }
  return path;
}

// Replays a log with realtime off through a started mock client, until the reader has
// written every frame to the link. A drain thread plays a device that takes every byte.
void BM_MockReplayUnpaced(benchmark::State& state) {
  const auto records = static_cast<std::size_t>(state.range(0));
  const std::string& path = log_of(records);
  const std::uint64_t expected_bytes = written_bytes_for(records);

  auto link = std::make_shared<MockLinkState>();
  auto client = DeviceClient::from_link(std::make_unique<MockSerialPort>(link));
  MockDeviceHandle device(link);
  if (!client->start()) state.SkipWithError("client did not start");

  std::atomic<std::uint64_t> drained{0};
  std::jthread drain([&](std::stop_token stop) {
    while (!stop.stop_requested()) {
      {
        std::lock_guard lock(link->from_client_mutex);
        drained += link->from_client.size();
        link->from_client.clear();
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });

  double streaming_seconds = 0.0;
  for (auto _ : state) {
    drained = 0;
    device.inject_response(5, core::Bytes{1});
    const auto began = Clock::now();
    if (!client->start_mock_stream(path, false, 1.0, 8192, 5.0, false)) {
      state.SkipWithError("mock start failed");
      break;
    }
    // The start command (10 bytes) is written before the stream.
    while (drained.load() < expected_bytes + 10)
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    const double seconds = std::chrono::duration<double>(Clock::now() - began).count();
    auto sent = client->stop_mock_stream(false, true);
    if (!sent || *sent != std::optional<std::uint64_t>(records)) {
      state.SkipWithError("stream did not send every record");
      break;
    }
    streaming_seconds += seconds;
  }
  const auto iterations = static_cast<double>(state.iterations());
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(records));
  // The header's fixed 100 ms settle time is part of every replay; without it:
  const double settle = std::chrono::duration<double>(REPLAY_SETTLE_TIME).count();
  state.counters["records_per_s_after_settle"] =
      static_cast<double>(records) / (streaming_seconds / iterations - settle);
  state.counters["seconds_per_replay"] = streaming_seconds / iterations;
}
BENCHMARK(BM_MockReplayUnpaced)
    ->Arg(100'000)
    ->Arg(1'000'000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

// Runs the stream thread's body on a thread whose allocations are counted and reports the
// peak of what that thread had allocated and not yet handed over or freed.
void BM_StreamThreadPeakMemory(benchmark::State& state) {
  const auto records = static_cast<std::size_t>(state.range(0));
  const auto chunk_size = static_cast<std::uint64_t>(state.range(1));
  const std::string& path = log_of(records);
  std::int64_t peak = 0;
  for (auto _ : state) {
    auto [mock_tx, mock_rx] = channel<core::FramedPacket>();
    auto [command_tx, command_rx] = channel<core::FramedPacket>();
    auto [error_tx, error_rx] = channel<tyrn::client::ClientError>();
    LogReplayInputs inputs{
        .log_path = path,
        .realtime = false,
        .speed = 1.0,
        .chunk_size = chunk_size,
        .cancel_on_finish = true,
        .stop = std::make_shared<StopSignal>(),
        .mock_data_tx = std::move(mock_tx),
        .command_tx = std::move(command_tx),
        .error_tx = std::move(error_tx),
    };
    std::uint64_t taken = 0;
    std::uint64_t max_backlog = 0;
    bool realtime_consumer = false;
    std::thread consumer([&, rx = std::move(mock_rx)]() mutable {
      pin_to_first_cpu();
      sched_param priority{};
      priority.sched_priority = 10;
      realtime_consumer = pthread_setschedparam(pthread_self(), SCHED_FIFO, &priority) == 0;
      std::vector<core::FramedPacket> frames;
      while (rx.recv()) {
        const std::uint64_t n = 1 + rx.drain_into(frames);
        taken += n;
        max_backlog = std::max(max_backlog, n);
        frames.clear();
      }
    });
    g_live_bytes = 0;
    g_peak_bytes = 0;
    LogReplayResult result;
    std::thread streamer([&] {
      pin_to_first_cpu();
      t_counting = true;
      result = run_log_replay(std::move(inputs));
      t_counting = false;
    });
    streamer.join();
    consumer.join();
    if (!result || *result != records || taken != records + 1) {
      state.SkipWithError("stream did not send every record");
      break;
    }
    if (!realtime_consumer) {
      state.SkipWithError(
          "no real-time priority for the consumer: the figure would be the backlog");
      break;
    }
    peak = std::max(peak, g_peak_bytes.load());
    state.counters["max_channel_backlog"] = static_cast<double>(max_backlog);
  }
  state.counters["peak_stream_thread_bytes"] = static_cast<double>(peak);
}
BENCHMARK(BM_StreamThreadPeakMemory)
    ->Args({1'000, 8192})
    ->Args({10'000, 8192})
    ->Args({100'000, 8192})
    ->Args({1'000'000, 8192})
    ->Args({1'000'000, 65536})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

// A 10 s log at 100 Hz replayed in real time: the paced phase (from the 76th record, the
// first one after the unpaced lead-in, to the end of the stream) against the log time it
// spans divided by the speed.
void BM_PacingAccuracy(benchmark::State& state) {
  const double speed = static_cast<double>(state.range(0));
  constexpr std::size_t records = 1001;  // timestamps 0 s to 10 s
  constexpr std::uint32_t interval = TICKS_PER_SECOND / 100;
  static TempDir dir;
  const std::string path = (dir / "ten-seconds.bin").string();
  LogFileWriter().records(records, interval).write_to(path);
  const double expected =
      static_cast<double>(records - REPLAY_UNPACED_LEAD_IN) * interval / TICKS_PER_SECOND / speed;

  double worst_error = 0.0;
  double measured_sum = 0.0;
  for (auto _ : state) {
    auto [mock_tx, mock_rx] = channel<core::FramedPacket>();
    auto [command_tx, command_rx] = channel<core::FramedPacket>();
    auto [error_tx, error_rx] = channel<tyrn::client::ClientError>();
    LogReplayInputs inputs{
        .log_path = path,
        .realtime = true,
        .speed = speed,
        .chunk_size = 8192,
        .cancel_on_finish = false,
        .stop = std::make_shared<StopSignal>(),
        .mock_data_tx = std::move(mock_tx),
        .command_tx = std::move(command_tx),
        .error_tx = std::move(error_tx),
    };
    Clock::time_point first_paced{};
    std::thread consumer([&, rx = std::move(mock_rx)]() mutable {
      // The header frame, then the records; record 76 is frame 77.
      for (std::size_t frame = 1; rx.recv(); ++frame) {
        if (frame == REPLAY_UNPACED_LEAD_IN + 2) first_paced = Clock::now();
      }
    });
    LogReplayResult result = run_log_replay(std::move(inputs));
    const auto ended = Clock::now();
    consumer.join();
    if (!result || *result != records) {
      state.SkipWithError("stream did not send every record");
      break;
    }
    const double measured = std::chrono::duration<double>(ended - first_paced).count();
    measured_sum += measured;
    worst_error = std::max(worst_error, std::abs(measured - expected) / expected);
  }
  state.counters["expected_paced_s"] = expected;
  state.counters["measured_paced_s"] = measured_sum / static_cast<double>(state.iterations());
  state.counters["worst_error_percent"] = 100.0 * worst_error;
}
BENCHMARK(BM_PacingAccuracy)
    ->ArgName("speed")
    ->Arg(1)
    ->Arg(4)
    ->Unit(benchmark::kSecond)
    ->UseRealTime()
    ->Iterations(1);

// A field of /proc/self/status in kB ("VmRSS", "VmHWM").
std::int64_t status_kb(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stoll(line.substr(field.size() + 1));
  }
  return -1;
}

// The calibration listener: `collect_and_fit` over packets already queued on its channel,
// the sender gone. `list_peak_bytes_per_sample` counts what the listener allocates through
// operator new (the sample list, including the vector's growth); `rss_peak_bytes_per_sample`
// is the growth of the process's peak resident set over the whole call, the fit's Eigen
// matrices (taken from malloc) included.
void BM_CalibrationListener(benchmark::State& state) {
  const auto samples = static_cast<std::size_t>(state.range(0));
  std::int64_t list_peak = 0;
  std::int64_t rss_peak_kb = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto [tx, rx] = channel<core::TYRNDataPacket>();
    for (std::size_t i = 0; i < samples; ++i) {
      // Points spread evenly over an off-centre ellipsoid (a Fibonacci lattice).
      const double height =
          1.0 - 2.0 * (static_cast<double>(i) + 0.5) / static_cast<double>(samples);
      const double ring = std::sqrt(1.0 - height * height);
      const double angle = 2.39996322972865332 * static_cast<double>(i);
      core::TYRNDataPacket packet;
      packet.magnetic_field_x_microteslas =
          static_cast<float>(10.0 + 50.0 * ring * std::cos(angle));
      packet.magnetic_field_y_microteslas = static_cast<float>(-5.0 + 40.0 * height);
      packet.magnetic_field_z_microteslas = static_cast<float>(3.0 + 30.0 * ring * std::sin(angle));
      tx.send(packet);
    }
    { auto dropped = std::move(tx); }
    std::ofstream("/proc/self/clear_refs") << "5";  // resets the peak to the current size
    const std::int64_t rss_before = status_kb("VmRSS");
    g_live_bytes = 0;
    g_peak_bytes = 0;
    state.ResumeTiming();
    CalibrationResult fit;
    std::thread listener([&, packets = std::move(rx)]() mutable {
      t_counting = true;
      fit = collect_and_fit(std::move(packets));
      t_counting = false;
    });
    listener.join();
    state.PauseTiming();
    list_peak = std::max(list_peak, g_peak_bytes.load());
    rss_peak_kb = std::max(rss_peak_kb, status_kb("VmHWM") - rss_before);
    state.ResumeTiming();
    if (!fit) {
      state.SkipWithError("fit gave no result");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(samples));
  const auto n = static_cast<double>(samples);
  state.counters["list_peak_bytes_per_sample"] = static_cast<double>(list_peak) / n;
  state.counters["rss_peak_bytes_per_sample"] = static_cast<double>(rss_peak_kb) * 1024.0 / n;
}
BENCHMARK(BM_CalibrationListener)
    ->Arg(100'000)
    ->Arg(1'000'000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(5);

}  // namespace
}  // namespace tyrn::client

BENCHMARK_MAIN();
