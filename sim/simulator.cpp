/*
 * Runs the simulated board as one loop. Each turn handles pending signal flags, ends a reboot that
 * is due, sends every telemetry tick that has come, and pushes queued output to the port. It then
 * waits in ppoll until the next tick, the end of a reboot, the deadline, or input from the host.
 * Host frames go through the reader to command or mock handling, and every outgoing frame passes
 * the fault injector and the output queue. Ticks count from an epoch that restarts after a reboot,
 * after a long stall and on a rate change.
 */
#include "sim/simulator.h"

#include <poll.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "sim/signals.h"
#include "sim/status_report.h"
#include "sim/telemetry_encoder.h"

namespace tyrn::sim {

namespace {

using std::chrono::duration;
using std::chrono::duration_cast;
using std::chrono::nanoseconds;

// Telemetry is left out rather than queued once this much waits for a host that stopped
// reading; responses are always queued.
constexpr std::size_t OUTPUT_LIMIT = 64 * 1024;
// A host that leaves this much unread for this long is not listening (its port is closed):
// the stale bytes are thrown away, as a host driver does, so the next client starts fresh.
constexpr std::size_t STALE_UNREAD_BYTES = 2048;
constexpr auto STALE_AFTER = std::chrono::seconds(1);
// After a stall longer than this the missed ticks are skipped, not sent in a burst.
constexpr auto MAX_TICK_LAG = std::chrono::seconds(1);
// One read takes at most this many bytes; the rest waits for a later turn of the loop.
constexpr std::size_t READ_CHUNK = 4096;
// The last report may wait this long for a reader of standard error who is behind; the board
// has stopped by then, and a reader who never comes must not keep the process alive.
constexpr auto FINAL_REPORT_PATIENCE = std::chrono::seconds(1);

// Seconds from `from` to `to` as a double, negative when `to` is the earlier one.
double seconds_between(std::chrono::steady_clock::time_point from,
                       std::chrono::steady_clock::time_point to) {
  return duration<double>(to - from).count();
}

// duration_cast truncates toward zero, so 1.5 nanoseconds becomes 1.
nanoseconds from_seconds(double seconds) {
  return duration_cast<nanoseconds>(duration<double>(seconds));
}

}  // namespace

Simulator::Simulator(SimOptions options, PtyDevice pty)
    : options_(std::move(options)),
      pty_(std::move(pty)),
      device_(options_.identity, options_.settings),
      motion_(options_.profile, options_.repeat_seconds),
      timeline_(flight_timeline()),
      sensors_(options_.distortion, options_.magnetometer_noise_microteslas, options_.imu_errors,
               options_.seed),
      // The faults draw from their own stream so that turning one on leaves the noise as it was.
      faults_(options_.faults, options_.seed ^ 0x9E3779B97F4A7C15ull),
      status_(options_.status_file) {}

// Ticks then fall at epoch + n / frequency, with n starting at first_index. With first_index 1,
// the first new tick comes one period after the epoch rather than at it.
void Simulator::restart_ticks(Clock::time_point epoch, std::uint64_t first_index) {
  tick_epoch_ = epoch;
  tick_index_ = first_index;
}

// Computed in whole nanoseconds from the epoch, so rounding never builds up: at 100 Hz, tick 3 is
// 3 * 1e9 / 100 = 30,000,000 ns after the epoch. The current frequency applies to every index,
// which is why a rate change needs restart_ticks.
Simulator::Clock::time_point Simulator::next_tick() const {
  const std::uint64_t frequency = device_.settings().frequency;
  return tick_epoch_ + nanoseconds(tick_index_ * 1'000'000'000ull / frequency);
}

// The earlier of the two limits, counted from start_, or empty when neither is set. With 10 and 4
// seconds, the loop stops 4 seconds after start. start_ must be set first, as run does.
std::optional<Simulator::Clock::time_point> Simulator::deadline() const {
  std::optional<Clock::time_point> end;
  for (const auto& limit : {options_.duration_seconds, options_.close_after_seconds}) {
    if (!limit) continue;
    const Clock::time_point at = start_ + from_seconds(*limit);
    end = end ? std::min(*end, at) : at;
  }
  return end;
}

int Simulator::run(const sigset_t& wait_mask) {
  start_ = Clock::now();
  // While waiting for a client, motion_start_ stays empty and the board sits still; the first open
  // of the slave path, seen by the watch, sets it.
  if (options_.wait_for_client) {
    auto watch = OpenWatch::create(pty_.slave_path());
    if (!watch) {
      std::fprintf(stderr, "tyrn-sim: %s\n", watch.error().c_str());
      return 1;
    }
    open_watch_.emplace(std::move(*watch));
  } else {
    motion_start_ = start_;
  }
  // The zero of the device clock that stamps each sample.
  boot_time_ = start_;
  restart_ticks(start_, 0);
  const std::optional<Clock::time_point> end = deadline();
  int exit_status = 0;

  for (;;) {
    if (take_stop_request()) break;
    status_.flush();
    if (take_face_request()) motion_.next_face();
    if (take_status_request()) report_status();

    Clock::time_point now = Clock::now();
    if (end && now >= *end) break;

    // A reboot ends at its scheduled time, not at now, and the device clock and the ticks both
    // start again from that moment.
    if (rebooting_until_ && now >= *rebooting_until_) {
      boot_time_ = *rebooting_until_;
      rebooting_until_.reset();
      restart_ticks(boot_time_, 0);
    }
    if (!rebooting_until_) {
      // After a stall, the ticks restart at now with index 0, so the tick due now is sent once and
      // the missed ones are skipped.
      if (now - next_tick() > MAX_TICK_LAG) restart_ticks(now, 0);
      // Each tick that has come is sent, stamped with its scheduled time rather than now, so a
      // short delay gives a catch-up run with correct stamps.
      while (next_tick() <= now) {
        emit_telemetry(next_tick());
        ++tick_index_;
      }
      discard_stale_output(now);
    }
    if (auto flushed = output_.flush_to(pty_); !flushed) {
      std::fprintf(stderr, "tyrn-sim: %s\n", flushed.error().c_str());
      exit_status = 1;
      break;
    }

    // A wake time already past gives a zero timeout, so ppoll returns at once.
    Clock::time_point wake = rebooting_until_ ? *rebooting_until_ : next_tick();
    if (end) wake = std::min(wake, *end);
    const nanoseconds wait = std::max(nanoseconds(0), duration_cast<nanoseconds>(wake - now));
    const timespec timeout{static_cast<time_t>(wait.count() / 1'000'000'000),
                           static_cast<long>(wait.count() % 1'000'000'000)};
    // POLLOUT is asked for only while output waits; otherwise a writable port would wake ppoll
    // every time. The watch descriptor is included in the count only when a watch exists.
    std::array<pollfd, 2> polled{
        pollfd{pty_.master_fd(), static_cast<short>(POLLIN | (output_.empty() ? 0 : POLLOUT)), 0},
        pollfd{open_watch_ ? open_watch_->fd() : -1, POLLIN, 0}};
    const pollfd& port = polled[0];
    const int ready = ::ppoll(polled.data(), open_watch_ ? 2 : 1, &timeout, &wait_mask);
    if (ready < 0) {
      // A signal let through by wait_mask interrupts the wait, and the next turn reads its flag.
      if (errno == EINTR) continue;
      std::fprintf(stderr, "tyrn-sim: ppoll: %s\n", std::strerror(errno));
      exit_status = 1;
      break;
    }
    // The motion clock starts when the first open is seen, and dropping the watch stops it from
    // being polled again.
    if (open_watch_ && (polled[1].revents & POLLIN) != 0 && open_watch_->take_opened()) {
      motion_start_ = Clock::now();
      open_watch_.reset();
    }
    // Hang-up and error states go to a read as well, which reports them as an error or as zero
    // bytes.
    if (ready > 0 && (port.revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) != 0) {
      auto count = read_port(Clock::now());
      if (!count) {
        std::fprintf(stderr, "tyrn-sim: %s\n", count.error().c_str());
        exit_status = 1;
        break;
      }
      // Our own slave descriptor keeps the master from hanging up; if it happens anyway,
      // polling again would only spin.
      if (*count == 0 && (port.revents & POLLIN) == 0) {
        std::fprintf(stderr, "tyrn-sim: the terminal hung up\n");
        exit_status = 1;
        break;
      }
    }
  }

  // Hanging up first lets the client see the port go away before the report is written.
  if (options_.close_after_seconds &&
      Clock::now() >= start_ + from_seconds(*options_.close_after_seconds)) {
    pty_.close();
  }
  report_final_status();
  return exit_status;
}

// Every complete frame is handled before returning, all with the same `now`; a failed read comes
// back unchanged.
std::expected<std::size_t, std::string> Simulator::read_port(Clock::time_point now) {
  std::array<std::uint8_t, READ_CHUNK> buffer{};
  auto count = pty_.read_some(buffer);
  if (!count) return count;
  statistics_.bytes_received += *count;
  reader_.feed(core::ByteView(buffer).first(*count));
  // The reader keeps a running total, so it is copied, not added.
  statistics_.rejected_candidates = reader_.rejected_candidates();
  while (auto frame = reader_.next_frame()) handle_frame(*frame, now);
  return count;
}

void Simulator::handle_frame(const core::FramedPacket& frame, Clock::time_point now) {
  if (frame.header == core::HEADER_COMMAND) {
    handle_command(frame, now);
  } else {
    handle_mock_frame(frame);
  }
}

void Simulator::handle_command(const core::FramedPacket& command, Clock::time_point now) {
  const std::uint16_t id = command.identifier;
  // The count includes this command, starting at 1, and rises even when the board is rebooting or
  // a fault swallows the command.
  const std::uint64_t arrival = ++statistics_.commands[id];
  // A booting board is deaf.
  if (rebooting_until_) {
    ++statistics_.commands_unanswered[id];
    return;
  }
  // A Reject fault sends a negative ack, counted both as rejected and as a response.
  switch (faults_.command_fault(id, arrival)) {
    case CommandFault::NeverAnswer:
      ++statistics_.commands_unanswered[id];
      return;
    case CommandFault::Reject:
      ++statistics_.commands_rejected[id];
      ++statistics_.responses[id];
      queue_frame(make_ack(id, false).to_bytes());
      return;
    case CommandFault::None:
      break;
  }

  // The rate before the command, kept so a change can be detected afterwards.
  const std::uint16_t frequency = device_.settings().frequency;
  DeviceState::Reply reply = device_.handle_command(command);
  if (reply.response) {
    ++statistics_.responses[id];
    queue_frame(reply.response->to_bytes());
  } else if (!reply.reboot) {
    ++statistics_.commands_unanswered[id];
  }
  if (reply.reboot) {
    device_.reboot();
    ++statistics_.reboots;
    rebooting_until_ = now + from_seconds(options_.reboot_seconds);
  } else if (device_.settings().frequency != frequency) {
    // The new rate takes over from the next tick.
    restart_ticks(now, 1);
  }
}

void Simulator::handle_mock_frame(const core::FramedPacket& frame) {
  ++statistics_.mock_frames[frame.identifier];
  const auto expected = mock_payload_size(frame.identifier);
  // A frame of the wrong length is counted but, in mock mode, still goes to the replay.
  if (!expected || *expected != frame.payload.size()) ++statistics_.mock_frames_bad_length;
  if (device_.mock_mode()) {
    replayed_.apply(frame);
  } else {
    ++statistics_.mock_frames_outside_mock_mode;
  }
}

void Simulator::queue_frame(const core::Bytes& wire_bytes) {
  // Fault garbage goes in front of every frame, responses and telemetry alike.
  const core::Bytes noise = faults_.garbage();
  statistics_.garbage_bytes_sent += noise.size();
  output_.append(noise);
  output_.append(wire_bytes);
}

void Simulator::emit_telemetry(Clock::time_point tick) {
  // A tick scheduled before the motion start advances the motion to 0, never backwards.
  if (motion_start_) motion_.advance_to(std::max(0.0, seconds_between(*motion_start_, tick)));
  core::DataPacketValues values = sensors_.sample(
      motion_.state(), seconds_between(boot_time_, tick), 1.0 / device_.settings().frequency,
      device_.magnetometer_correction(), device_.imu_calibration());
  // In mock mode the board flies the replayed log; once it ends, its own motion again.
  if (device_.mock_mode()) {
    replayed_.overlay(values, device_.magnetometer_correction());
  } else {
    replayed_.reset();
  }
  // The sequence number is used up before the drop and overflow checks, so each frame left out
  // shows as a gap to the host.
  const std::uint16_t sequence = sequence_++;
  if (faults_.drop_data_frame()) {
    ++statistics_.data_frames_dropped;
    return;
  }
  if (output_.size() > OUTPUT_LIMIT) {
    ++statistics_.data_frames_overflowed;
    return;
  }
  // Corruption works on the encoded bytes, and a corrupted frame still counts as sent.
  core::Bytes wire_bytes = make_data_frame(values, sequence).to_bytes();
  if (faults_.corrupt_data_frame(wire_bytes)) ++statistics_.data_frames_corrupted;
  ++statistics_.data_frames_sent;
  queue_frame(wire_bytes);
}

// The unread bytes must stay at or above the limit on every check for STALE_AFTER; one check below
// it resets the timer.
void Simulator::discard_stale_output(Clock::time_point now) {
  if (pty_.unread_by_client() < STALE_UNREAD_BYTES) {
    unread_since_.reset();
    return;
  }
  if (!unread_since_) {
    unread_since_ = now;
  } else if (now - *unread_since_ >= STALE_AFTER) {
    pty_.discard_unread();
    ++statistics_.stale_flushes;
    unread_since_.reset();
  }
}

std::string Simulator::status_line() const {
  const Clock::time_point now = Clock::now();
  std::vector<TrueFlight> flights;
  // Flights are listed only for the Flight profile after the motion has started; the device clock
  // reading at that start goes in too.
  if (options_.profile == MotionProfile::Flight && motion_start_) {
    flights =
        flights_flown(timeline_, options_.repeat_seconds, seconds_between(*motion_start_, now),
                      seconds_between(boot_time_, *motion_start_));
  }
  std::optional<std::string_view> face;
  if (options_.profile == MotionProfile::Faces) face = face_name(motion_.face());
  return status_json(StatusSnapshot{
      statistics_, device_, sensors_.distortion(), options_.magnetometer_noise_microteslas,
      sensors_.imu(), motion_.state().time_seconds, options_.profile, face, pty_.slave_path(),
      seconds_between(start_, now), rebooting_until_.has_value(), status_.dropped(), flights});
}

void Simulator::report_status() {
  if (auto published = status_.publish(status_line()); !published) {
    std::fprintf(stderr, "tyrn-sim: %s\n", published.error().c_str());
  }
}

void Simulator::report_final_status() {
  if (auto published = status_.publish_last(status_line(), FINAL_REPORT_PATIENCE); !published) {
    std::fprintf(stderr, "tyrn-sim: %s\n", published.error().c_str());
  }
}

}  // namespace tyrn::sim
