// Device client costs: CPU used by an idle started client, and telemetry throughput from
// bytes waiting on the link to packets handed out by get_data_packets.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "client/client_timeout.h"
#include "client/device_client.h"
#include "client/fd.h"
#include "client/mock_serial.h"
#include "core/framed_packet.h"
#include "core/tyrn_packets.h"
#include "core/utils.h"

namespace {

using tyrn::client::client_timeout;
using tyrn::client::DeviceClient;
using tyrn::client::Fd;
using tyrn::client::MockLinkState;
using tyrn::client::MockSerialPort;
namespace core = tyrn::core;

// Adds user and system CPU time of the whole process, so the client's own threads count as well as
// the benchmark thread. The microsecond part is scaled by 1e-6: 2 s and 500000 us give 2.5 s.
double process_cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& tv) { return tv.tv_sec + tv.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Runs a started client with no traffic for `idle` and reports the CPU it used (the
// benchmark thread only sleeps meanwhile) as a share of one core.
void measure_idle(benchmark::State& state, DeviceClient& client, std::chrono::seconds idle) {
  for (auto _ : state) {
    if (!client.start()) {
      state.SkipWithError("start failed");
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // past thread start-up
    // CPU and wall time are sampled only after the start-up wait, so the client's start-up work
    // stays out of the figure.
    const double cpu_before = process_cpu_seconds();
    const auto wall_before = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(idle);
    const double cpu = process_cpu_seconds() - cpu_before;
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - wall_before).count();
    (void)client.stop();
    // With UseManualTime the reported time is this wall span around the sleep, not the library's
    // own timer.
    state.SetIterationTime(wall);
    state.counters["cpu_ms"] = cpu * 1e3;
    // A share of one core: 0.05 s of CPU over a 5 s wall span gives 1 percent.
    state.counters["core_percent"] = 100.0 * cpu / wall;
  }
}

void BM_IdleClientMockLink(benchmark::State& state) {
  // No bytes are ever put on this link, so the client has nothing to read while it idles.
  auto link = std::make_shared<MockLinkState>();
  auto client = DeviceClient::from_link(std::make_unique<MockSerialPort>(link));
  measure_idle(state, *client, std::chrono::seconds(5));
}
// One five-second idle run is enough, and it is reported in seconds.
BENCHMARK(BM_IdleClientMockLink)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

void BM_IdleClientPseudoTerminal(benchmark::State& state) {
  // The client opens the slave side by name, so it sees a real terminal with nothing writing to
  // it. The master stays open until this function returns, after measure_idle. A failure in any of
  // the four setup calls skips the benchmark.
  Fd master(posix_openpt(O_RDWR | O_NOCTTY));
  char name[128] = {};
  if (!master || grantpt(master.get()) != 0 || unlockpt(master.get()) != 0 ||
      ptsname_r(master.get(), name, sizeof name) != 0) {
    state.SkipWithError("no pseudo-terminal");
    return;
  }
  auto client = DeviceClient::open(name, 2'000'000, client_timeout(0.1));
  if (!client) {
    // The open result carries an error with a message; that message becomes the skip reason.
    state.SkipWithError(client.error().message.c_str());
    return;
  }
  // Dereferencing the open result gives the client pointer, and dereferencing that gives the
  // DeviceClient itself.
  measure_idle(state, **client, std::chrono::seconds(5));
}
BENCHMARK(BM_IdleClientPseudoTerminal)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// Builds one complete data frame whose timestamp marks it. Fields not named here keep their
// defaults.
core::Bytes data_frame(double timestamp) {
  const core::Bytes payload = core::encode_data_payload({.timestamp_seconds = timestamp,
                                                         .temperature_celsius = 21.5f,
                                                         .pressure_pascals = 101325.0f,
                                                         .raw_acceleration_z_gs = 1.0f,
                                                         .raw_angular_rate_x_deg_per_s = 0.5f,
                                                         .raw_angular_rate_y_deg_per_s = -0.5f,
                                                         .raw_angular_rate_z_deg_per_s = 0.25f,
                                                         .magnetic_field_x_microteslas = 20.0f,
                                                         .magnetic_field_y_microteslas = -5.0f,
                                                         .magnetic_field_z_microteslas = 40.0f,
                                                         .est_position_z_meters = 12.0f,
                                                         .est_velocity_z_meters_per_s = 0.5f,
                                                         .est_quaternion_w = 1.0f});
  return core::FramedPacket::make(core::HEADER_DATA, 0, payload).to_bytes();
}

// `packets` data frames wait on the mock link; the clock runs from start() until the last
// packet has come out of get_data_packets. Every packet must arrive once and in order.
void BM_TelemetryThroughMockLink(benchmark::State& state) {
  const auto packets = static_cast<std::size_t>(state.range(0));
  core::Bytes wire;
  // The reserve is only a capacity hint. The inserts below are correct whatever size each frame
  // has.
  wire.reserve(packets * 86);
  for (std::size_t i = 0; i < packets; ++i) {
    // Frame i carries timestamp i, so the reader can check order by comparing each timestamp with
    // its running count.
    const auto frame = data_frame(static_cast<double>(i));
    wire.insert(wire.end(), frame.begin(), frame.end());
  }

  double total_seconds = 0.0;
  std::size_t runs = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // A fresh link is filled with the whole wire each iteration, because the previous run consumed
    // its bytes.
    auto link = std::make_shared<MockLinkState>();
    link->to_client.assign(wire.begin(), wire.end());
    auto client = DeviceClient::from_link(std::make_unique<MockSerialPort>(link));
    state.ResumeTiming();

    // The clock starts before start(), so the client's start-up counts toward the run.
    const auto begin = std::chrono::steady_clock::now();
    if (!client->start()) {
      state.SkipWithError("start failed");
      return;
    }
    std::size_t received = 0;
    bool in_order = true;
    while (received < packets) {
      auto batch = client->get_data_packets(true, 5.0);
      // A call that returns no batch ends the wait. received then stays below packets, and the
      // check after stop reports the loss.
      if (!batch) break;
      for (const auto& packet : *batch) {
        // in_order stays false once any timestamp differs from its index. With timestamps 0, 1, 3,
        // the third comparison (3 against 2) fails.
        in_order = in_order && packet.timestamp_seconds == static_cast<double>(received);
        ++received;
      }
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    state.SetIterationTime(seconds);

    // Stopping and destroying the client fall outside the measured span, which already ended at
    // SetIterationTime.
    state.PauseTiming();
    (void)client->stop();
    client.reset();
    state.ResumeTiming();

    if (received != packets || !in_order) {
      state.SkipWithError("packets lost or reordered");
      return;
    }
    total_seconds += seconds;
    ++runs;
  }
  // Average rate over the completed runs. Three runs of 1'000'000 packets taking 1.5 s in total
  // give 2'000'000 packets per second.
  state.counters["packets_per_s"] = static_cast<double>(packets * runs) / total_seconds;
}
BENCHMARK(BM_TelemetryThroughMockLink)
    ->Arg(1'000'000)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
