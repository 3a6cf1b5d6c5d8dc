// The magnetometer calibration session over the mock link: the neutral reset, collection by
// the listener, the printed result and the write of the fit into the device.
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <numbers>
#include <optional>
#include <regex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "client/calibration_report.h"
#include "client/device_client.h"
#include "core/calibration.h"
#include "core/framed_packet.h"
#include "core/tyrn_packets.h"
#include "core/utils.h"
#include "wire_recorder.h"

namespace tyrn::client {
namespace {

using core::Bytes;
using stream_testing::eventually;
using stream_testing::seconds_between;
using stream_testing::WallClock;
using stream_testing::WireRecorder;
using stream_testing::WrittenFrame;

// Set-magnetometer-calibration frames are picked out of the client's writes by this identifier,
// and the fake device answers with a response carrying the same one.
constexpr std::uint16_t SET_MAGNETOMETER_CALIBRATION = 6;
// The cancel acknowledgement that inject_and_deliver appends after its telemetry is sent under
// this identifier.
constexpr std::uint16_t CANCEL = 255;

// The frame of the neutral calibration: zero offsets, identity matrix.
const Bytes NEUTRAL_RESET_BYTES = {
    0x6B, 0xB6, 0x06, 0x00, 0x30, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80, 0x3F, 0x32, 0x17};

// The ellipsoid the simulated magnetometer reads from.
constexpr std::array<double, 3> CENTRE = {12.0, -7.0, 4.0};
// The semi-axes differ on each axis, x largest and z smallest, so a correct fit must scale each
// axis differently; the radius checks in the full-session test rely on 30 < radius < 60.
constexpr std::array<double, 3> SEMI_AXES = {60.0, 40.0, 30.0};

// Builds 8 rings of polar angle by 12 azimuths, giving 96 samples. The polar angle is offset by
// half a step (for ring 0, theta = pi/16), so no ring sits on a pole, where all 12 azimuths would
// collapse onto one point.
std::vector<core::MagnetometerSample> ellipsoid_points() {
  std::vector<core::MagnetometerSample> points;
  for (int i = 0; i < 8; ++i) {
    const double theta = std::numbers::pi * (i + 0.5) / 8.0;
    for (int j = 0; j < 12; ++j) {
      const double phi = 2.0 * std::numbers::pi * j / 12.0;
      points.push_back(
          {static_cast<float>(CENTRE[0] + SEMI_AXES[0] * std::sin(theta) * std::cos(phi)),
           static_cast<float>(CENTRE[1] + SEMI_AXES[1] * std::sin(theta) * std::sin(phi)),
           static_cast<float>(CENTRE[2] + SEMI_AXES[2] * std::cos(theta))});
    }
  }
  return points;
}

// A telemetry frame of a level device reading `field`.
Bytes telemetry_frame(const core::MagnetometerSample& field) {
  // Only the magnetometer fields vary between frames; the rest describe a still, level device with
  // an identity quaternion.
  const Bytes payload = core::encode_data_payload({.timestamp_seconds = 1.0,
                                                   .temperature_celsius = 20.0f,
                                                   .pressure_pascals = 101325.0f,
                                                   .raw_acceleration_z_gs = 1.0f,
                                                   .magnetic_field_x_microteslas = field.x,
                                                   .magnetic_field_y_microteslas = field.y,
                                                   .magnetic_field_z_microteslas = field.z,
                                                   .est_quaternion_w = 1.0f});
  // Each reading goes out as its own data frame with identifier 0, as the link would deliver it.
  return core::FramedPacket::make(core::HEADER_DATA, 0, payload).to_bytes();
}

// Concatenates the frames so that a single inject_bytes delivers a whole round of readings at
// once.
Bytes telemetry_frames(const std::vector<core::MagnetometerSample>& fields) {
  Bytes all;
  for (const auto& field : fields) {
    const Bytes frame = telemetry_frame(field);
    all.insert(all.end(), frame.begin(), frame.end());
  }
  return all;
}

// Plays the device: answers each set-magnetometer-calibration command with the next
// entry of `answers` (an acknowledgement flag, or silence), and keeps sending one round of
// ellipsoid readings every 20 ms.
class FakeMagnetometerDevice {
 public:
  // telemetry_ is encoded once here rather than on every round. thread_ is declared last, so it
  // starts only after rig_, answers_ and telemetry_ are set. Being destroyed first, it also stops
  // and joins before those members go away.
  FakeMagnetometerDevice(WireRecorder& rig, std::vector<std::optional<bool>> answers,
                         bool telemetry = true)
      : rig_(rig),
        answers_(std::move(answers)),
        telemetry_(telemetry ? telemetry_frames(ellipsoid_points()) : Bytes{}),
        thread_([this](std::stop_token stop) { run(stop); }) {}

 private:
  // seen is the index of the next written frame to inspect, so each command is looked at exactly
  // once. answered counts the calibration commands so far and picks the answer for each. Commands
  // beyond the end of answers_ get silence.
  void run(std::stop_token stop) {
    std::size_t seen = 0;
    std::size_t answered = 0;
    auto next_round = WallClock::now();
    while (!stop.stop_requested()) {
      const auto frames = rig_.frames();
      for (; seen < frames.size(); ++seen) {
        if (frames[seen].frame.identifier != SET_MAGNETOMETER_CALIBRATION) continue;
        // The test is whether the optional holds a value, not the value itself: false is still
        // answered, with the byte 0. Only nullopt means silence.
        if (answered < answers_.size() && answers_[answered]) {
          rig_.handle->inject_response(SET_MAGNETOMETER_CALIBRATION,
                                       Bytes{static_cast<std::uint8_t>(*answers_[answered])});
        }
        ++answered;
      }
      // next_round advances by a fixed 20 ms rather than from now. After a late wake-up the loop
      // therefore injects again on its next pass until it has caught up.
      if (WallClock::now() >= next_round) {
        if (!telemetry_.empty()) rig_.handle->inject_bytes(telemetry_);
        next_round += std::chrono::milliseconds(20);
      }
      // A command is answered as soon as the client writes it. The round also bounds the
      // wait when another thread took the write off the link first, and when stopping.
      rig_.wait_for_writes(next_round);
    }
  }

  WireRecorder& rig_;
  std::vector<std::optional<bool>> answers_;
  Bytes telemetry_;
  std::jthread thread_;
};

// Sends file descriptor 1 to a temporary file until finish() hands back what was written.
class StdoutCapture {
 public:
  // Flushing first keeps text printed before the capture out of the file. saved_ holds the
  // original descriptor so that finish() can put it back.
  StdoutCapture() {
    std::fflush(stdout);
    saved_ = ::dup(STDOUT_FILENO);
    file_ = std::tmpfile();
    ::dup2(::fileno(file_), STDOUT_FILENO);
  }
  // Restoring in the destructor puts fd 1 back even when a failed ASSERT returns from the test
  // early.
  ~StdoutCapture() { finish(); }

  // finish() can be called more than once: after the first call file_ is null and the text read
  // then is returned again.
  std::string finish() {
    if (file_ == nullptr) return text_;
    // The C stream's buffer is flushed while fd 1 still points at the file, so the buffered output
    // lands in it.
    std::fflush(stdout);
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
    // Writes through fd 1 share the temporary file's offset, which is left at the end, so the file
    // must be rewound before it is read.
    std::rewind(file_);
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, file_)) > 0) text_.append(buffer, n);
    std::fclose(file_);
    file_ = nullptr;
    return text_;
  }

 private:
  int saved_ = -1;
  std::FILE* file_ = nullptr;
  std::string text_;
};

// Gathers every set-calibration frame the client has written since the rig was made, in write
// order. The list keeps growing across sessions on one rig, which is why the full-session test
// expects 2 * (session + 1).
std::vector<WrittenFrame> calibration_writes(WireRecorder& rig) {
  std::vector<WrittenFrame> writes;
  for (auto& frame : rig.frames()) {
    if (frame.frame.identifier == SET_MAGNETOMETER_CALIBRATION) writes.push_back(frame);
  }
  return writes;
}

struct AppliedCalibration {
  std::array<float, 3> offsets;
  std::array<float, 9> matrix;  // row-major
};

// EXPECT rather than ASSERT lets the payload still be decoded when a check fails. The reads take 3
// offset floats and then 9 matrix floats, with cursor carried from one read to the next.
AppliedCalibration decode_applied(const WrittenFrame& written) {
  EXPECT_EQ(written.frame.header, core::HEADER_COMMAND);
  EXPECT_EQ(Bytes(written.bytes.begin(), written.bytes.begin() + 8),
            (Bytes{0x6B, 0xB6, 0x06, 0x00, 0x30, 0x00, 0x00, 0x00}));
  EXPECT_EQ(written.frame.crc, core::compute_crc(core::HEADER_COMMAND, SET_MAGNETOMETER_CALIBRATION,
                                                 written.frame.payload));
  AppliedCalibration applied{};
  std::size_t cursor = 0;
  applied.offsets = core::read_f32_array<3>(written.frame.payload, cursor);
  applied.matrix = core::read_f32_array<9>(written.frame.payload, cursor);
  return applied;
}

// Formats a value the way the report is expected to print it, promoting the float to double for
// "%.6f".
std::string six_decimals(float value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.6f", static_cast<double>(value));
  return text;
}

// Polls until the reader has taken everything injected so far off the link.
void wait_until_link_drained(WireRecorder& rig) {
  // Reads the injected-bytes queue under its own mutex, because the reader thread empties it
  // concurrently.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(rig.state->to_client_mutex);
    return rig.state->to_client.empty();
  }));
}

// Everything injected before a cancel acknowledgement has been delivered (and copied to a
// listening session) once cancel() has claimed that acknowledgement: the reader hands over
// the telemetry of a read before its responses.
void inject_and_deliver(WireRecorder& rig, const Bytes& telemetry) {
  // The telemetry and the acknowledgement go in as one injection, so the acknowledgement follows
  // every reading. cancel() claiming it then means all the readings have been handed over.
  Bytes bytes = telemetry;
  const Bytes ack = core::FramedPacket::make(core::HEADER_RESPONSE, CANCEL, Bytes{1}).to_bytes();
  bytes.insert(bytes.end(), ack.begin(), ack.end());
  rig.handle->inject_bytes(bytes);
  auto cancelled = rig.client->cancel(5.0);
  ASSERT_TRUE(cancelled);
  ASSERT_TRUE(*cancelled);
}

TEST(CalibrationSessionTest, FullSessionsFitPrintAndApplyTheEllipsoid) {
  WireRecorder rig;
  ASSERT_TRUE(rig.client->start());
  // Four acknowledgements: the neutral reset and the applied fit for each of the two sessions.
  FakeMagnetometerDevice device(rig, {true, true, true, true});
  const auto points = ellipsoid_points();

  // Two sessions in a row on one client: the first leaves nothing behind.
  for (int session = 0; session < 2; ++session) {
    SCOPED_TRACE("session " + std::to_string(session + 1));
    StdoutCapture capture;
    // The arguments are the collection time and the apply timeout, in seconds; the
    // invalid-duration test names them collection and apply.
    auto outcome = rig.client->run_and_apply_magnetometer_calibration(0.3, 5.0);
    const std::string printed = capture.finish();
    ASSERT_TRUE(outcome) << outcome.error().message;
    EXPECT_EQ(*outcome, std::optional<bool>(true));

    const auto writes = calibration_writes(rig);
    // Session 1 expects 2 writes and session 2 expects 4. Even indices are the neutral resets and
    // odd indices the applied fits.
    ASSERT_EQ(writes.size(), 2u * (session + 1));
    EXPECT_EQ(writes[2 * session].bytes, NEUTRAL_RESET_BYTES);
    const AppliedCalibration applied = decode_applied(writes[2 * session + 1]);

    // The printed lines carry exactly the values that were applied, the matrix by columns.
    const auto& o = applied.offsets;
    const auto& m = applied.matrix;
    // The matrix is stored row-major but printed by columns. The first printed group is therefore
    // m[0], m[3], m[6].
    const std::string expected_print =
        "Calibration result:\n  b = [" + six_decimals(o[0]) + ", " + six_decimals(o[1]) + ", " +
        six_decimals(o[2]) + "]\n  A = [" + six_decimals(m[0]) + ", " + six_decimals(m[3]) + ", " +
        six_decimals(m[6]) + "; " + six_decimals(m[1]) + ", " + six_decimals(m[4]) + ", " +
        six_decimals(m[7]) + "; " + six_decimals(m[2]) + ", " + six_decimals(m[5]) + ", " +
        six_decimals(m[8]) + "]\n";
    EXPECT_EQ(printed, expected_print);
    // Fixed-point with six decimals, never an exponent.
    const std::regex shape(
        R"(Calibration result:\n  b = \[(-?\d+\.\d{6}, ){2}-?\d+\.\d{6}\]\n)"
        R"(  A = \[(-?\d+\.\d{6}, ){2}-?\d+\.\d{6}(; (-?\d+\.\d{6}, ){2}-?\d+\.\d{6}){2}\]\n)");
    EXPECT_TRUE(std::regex_match(printed, shape)) << printed;

    // The fit: the ellipsoid's centre, and a matrix that maps it onto a sphere.
    for (int axis = 0; axis < 3; ++axis) EXPECT_NEAR(o[axis], CENTRE[axis], 0.05);
    // The fit maps the ellipsoid onto a sphere. Its radius, taken from the x scale (m[0] * 60),
    // must fall between the smallest semi-axis (30) and the largest (60). The y and z scales must
    // give the same radius, and the off-diagonal entries must be near zero because the ellipsoid's
    // axes are aligned with the frame.
    const double radius = m[0] * SEMI_AXES[0];
    EXPECT_GT(radius, SEMI_AXES[2]);
    EXPECT_LT(radius, SEMI_AXES[0]);
    EXPECT_NEAR(m[4] * SEMI_AXES[1], radius, radius * 1e-3);
    EXPECT_NEAR(m[8] * SEMI_AXES[2], radius, radius * 1e-3);
    for (int off : {1, 2, 3, 5, 6, 7}) EXPECT_NEAR(m[off], 0.0, 1e-3);
    // Every sample, once the offsets are subtracted and the matrix applied, must land on that
    // sphere to within 0.2 %.
    for (const auto& p : points) {
      const double d[3] = {p.x - o[0], p.y - o[1], p.z - o[2]};
      double length = 0.0;
      for (int row = 0; row < 3; ++row) {
        const double c = m[3 * row] * d[0] + m[3 * row + 1] * d[1] + m[3 * row + 2] * d[2];
        length += c * c;
      }
      EXPECT_NEAR(std::sqrt(length), radius, radius * 2e-3);
    }
  }
}

struct ResetCase {
  std::string name;
  std::optional<bool> answer;  // to the reset; nothing for silence
  bool started;
};

// Each case uses a collection time of 0 and an apply timeout of 0.2 s. With telemetry off, the
// only thing that can end the session early is the reset's answer. A silent or unstarted client
// must wait out the whole 0.2 s, hence the 0.19 s floor.
TEST(CalibrationSessionTest, ResetNotAcknowledgedWithSuccessEndsTheSessionWithNone) {
  for (const ResetCase& c :
       {ResetCase{"rejected", false, true}, ResetCase{"unanswered", std::nullopt, true},
        ResetCase{"client not started", std::nullopt, false}}) {
    SCOPED_TRACE(c.name);
    WireRecorder rig;
    if (c.started) ASSERT_TRUE(rig.client->start());
    FakeMagnetometerDevice device(rig, {c.answer}, /*telemetry=*/false);

    StdoutCapture capture;
    const auto began = WallClock::now();
    auto outcome = rig.client->run_and_apply_magnetometer_calibration(0.0, 0.2);
    const double took = seconds_between(began, WallClock::now());
    EXPECT_EQ(capture.finish(), "");
    ASSERT_TRUE(outcome) << outcome.error().message;
    EXPECT_EQ(*outcome, std::nullopt);
    if (!c.answer) EXPECT_GE(took, 0.19);

    // No listener was left behind.
    ASSERT_TRUE(rig.client->start_calibration_listener());
    ASSERT_TRUE(rig.client->stop_calibration_listener());
    // Stopping first means every write has happened before the frames are counted. Exactly one
    // write, the neutral reset, shows that no fit was applied.
    if (c.started) {
      ASSERT_TRUE(rig.client->stop());
      const auto writes = calibration_writes(rig);
      ASSERT_EQ(writes.size(), 1u);
      EXPECT_EQ(writes[0].bytes, NEUTRAL_RESET_BYTES);
    }
  }
}

// With telemetry off the collection gathers no readings, so there is nothing to fit. Only the
// reset is written and nothing is printed.
TEST(CalibrationSessionTest, TooFewReadingsEndWithNoneAndNothingPrintedOrApplied) {
  WireRecorder rig;
  ASSERT_TRUE(rig.client->start());
  FakeMagnetometerDevice device(rig, {true, true}, /*telemetry=*/false);
  StdoutCapture capture;
  auto outcome = rig.client->run_and_apply_magnetometer_calibration(0.05, 2.0);
  EXPECT_EQ(capture.finish(), "");
  ASSERT_TRUE(outcome) << outcome.error().message;
  EXPECT_EQ(*outcome, std::nullopt);
  ASSERT_TRUE(rig.client->stop());
  EXPECT_EQ(calibration_writes(rig).size(), 1u);
}

// The reset is acknowledged in both cases. The fit's answer then decides the outcome: a rejection
// gives false, and silence for the 0.3 s apply timeout gives nullopt.
TEST(CalibrationSessionTest, ApplyOutcomeIsTheDevicesAnswerOrNoneWithoutOne) {
  struct ApplyCase {
    std::optional<bool> answer;
    std::optional<bool> outcome;
  };
  for (const ApplyCase& c : {ApplyCase{false, false}, ApplyCase{std::nullopt, std::nullopt}}) {
    SCOPED_TRACE(c.answer ? "rejected" : "unanswered");
    WireRecorder rig;
    ASSERT_TRUE(rig.client->start());
    FakeMagnetometerDevice device(rig, {true, c.answer});
    StdoutCapture capture;
    auto outcome = rig.client->run_and_apply_magnetometer_calibration(0.2, 0.3);
    const std::string printed = capture.finish();
    ASSERT_TRUE(outcome) << outcome.error().message;
    EXPECT_EQ(*outcome, c.outcome);
    // The result is printed before it is applied, whatever the device then says.
    EXPECT_EQ(printed.rfind("Calibration result:\n  b = [", 0), 0u) << printed;
    EXPECT_EQ(calibration_writes(rig).size(), 2u);
  }
}

// inject_and_deliver makes each batch fully delivered before the listener is installed or stopped.
// A result exactly equal to fitting the 96 points alone shows the outliers from both sides were
// left out.
TEST(CalibrationSessionTest, ListenerFitsExactlyThePacketsDeliveredWhileItIsInstalled) {
  WireRecorder rig;
  ASSERT_TRUE(rig.client->start());
  const auto points = ellipsoid_points();
  // Readings far off the ellipsoid, before and after the window: they must not count.
  const std::vector<core::MagnetometerSample> outliers = {{500, 0, 0}, {0, -400, 9}, {1, 2, 300}};

  inject_and_deliver(rig, telemetry_frames(outliers));
  ASSERT_TRUE(rig.client->start_calibration_listener());
  inject_and_deliver(rig, telemetry_frames(points));
  auto fit = rig.client->stop_calibration_listener();
  inject_and_deliver(rig, telemetry_frames(outliers));

  ASSERT_TRUE(fit) << fit.error().message;
  ASSERT_TRUE(fit->has_value());
  const auto expected = core::fit_ellipsoid(points);
  ASSERT_TRUE(expected);
  EXPECT_EQ((*fit)->offsets, expected->offsets);
  EXPECT_EQ((*fit)->scale_matrix, expected->scale_matrix);
}

// The client is not started here: the listener does not depend on the link running.
TEST(CalibrationSessionTest, SecondListenerIsRefusedWhileOneIsCollecting) {
  WireRecorder rig;
  ASSERT_TRUE(rig.client->start_calibration_listener());
  auto second = rig.client->start_calibration_listener();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind, ClientError::Kind::CalibrationInProgress);
  EXPECT_EQ(second.error().message, "Calibration already in progress");

  // With no readings collected, stopping gives an empty result rather than an error.
  auto fit = rig.client->stop_calibration_listener();
  ASSERT_TRUE(fit);
  EXPECT_EQ(*fit, std::nullopt);
  // Stopping again finds no listener; a new one can start.
  auto none = rig.client->stop_calibration_listener();
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, std::nullopt);
  ASSERT_TRUE(rig.client->start_calibration_listener());
  // The client's stop ends the listener too.
  ASSERT_TRUE(rig.client->stop());
  ASSERT_TRUE(rig.client->start_calibration_listener());
}

TEST(CalibrationSessionTest, QueuedFailureOrInvalidDurationFailsBeforeAnythingIsSent) {
  WireRecorder rig;
  ASSERT_TRUE(rig.client->start());
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // A negative collection time, a NaN apply timeout and an infinite one are each rejected with
  // InvalidTimeout before anything is written.
  for (auto [collection, apply] : {std::pair{-1.0, 5.0}, std::pair{1.0, nan},
                                   std::pair{1.0, std::numeric_limits<double>::infinity()}}) {
    auto failed = rig.client->run_and_apply_magnetometer_calibration(collection, apply);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, ClientError::Kind::InvalidTimeout);
  }

  // A failed mock stream leaves its text queued.
  rig.handle->inject_response(5, Bytes{1});
  // The path does not exist, so the stream fails and ends on its own, which eventually() waits
  // for.
  ASSERT_TRUE(rig.client->start_mock_stream("/nonexistent/tyrn.log", false, 1.0, 8192, 2.0, false));
  ASSERT_TRUE(eventually([&] { return !rig.client->is_mock_streaming(); }));
  auto failed = rig.client->run_and_apply_magnetometer_calibration(0.0, 1.0);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "No such file or directory (os error 2)");

  ASSERT_TRUE(rig.client->stop());
  EXPECT_TRUE(calibration_writes(rig).empty());
}

// The fake device's thread starts in its constructor, before the process default stack size is
// raised, so only threads the session creates afterwards fail.
TEST(CalibrationSessionTest, ListenerThreadThatCannotBeCreatedFailsTheSession) {
  WireRecorder rig;
  ASSERT_TRUE(rig.client->start());
  // The device's thread exists once it is constructed, before new threads become impossible.
  FakeMagnetometerDevice device(rig, {true, true, true, true});

  // New threads now need a stack larger than the address space.
  pthread_attr_t saved;
  ASSERT_EQ(pthread_getattr_default_np(&saved), 0);
  pthread_attr_t huge;
  pthread_attr_init(&huge);
  pthread_attr_setstacksize(&huge, std::size_t{1} << 50);
  ASSERT_EQ(pthread_setattr_default_np(&huge), 0);
  auto failed = rig.client->run_and_apply_magnetometer_calibration(0.0, 5.0);
  // The saved default is put back before any assertion can return, so a failure here cannot leave
  // every later thread unable to start.
  pthread_setattr_default_np(&saved);
  pthread_attr_destroy(&huge);
  pthread_attr_destroy(&saved);

  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, ClientError::Kind::SpawnFailed);
  EXPECT_EQ(failed.error().message.rfind("failed to spawn thread: ", 0), 0u)
      << failed.error().message;

  // Nothing is left half-installed: the next session runs normally.
  StdoutCapture capture;
  // A normal run afterwards shows the failed spawn left nothing installed that would block the
  // next session.
  auto outcome = rig.client->run_and_apply_magnetometer_calibration(0.2, 5.0);
  capture.finish();
  ASSERT_TRUE(outcome) << outcome.error().message;
  EXPECT_EQ(*outcome, std::optional<bool>(true));
}

// The third case covers special values. Both NaNs print as "NaN" with no sign, while -0.0 and
// -1e-7 print as -0.000000. 3.4e38f prints every digit of its float value in fixed point, with no
// exponent, and 2.5e-6 rounds to 0.000002.
TEST(CalibrationReportTest, PrintsThreeLinesWithSixDecimalsAndTheMatrixByColumns) {
  struct Case {
    core::MagnetometerCalibration result;
    std::string text;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  const std::vector<Case> cases = {
      {{{1.5f, -2.0f, 0.25f}, {1, 0, 0, 0, 1, 0, 0, 0, 1}},
       "Calibration result:\n"
       "  b = [1.500000, -2.000000, 0.250000]\n"
       "  A = [1.000000, 0.000000, 0.000000; 0.000000, 1.000000, 0.000000; "
       "0.000000, 0.000000, 1.000000]\n"},
      {{{0.0f, 0.0f, 0.0f}, {0, 1, 2, 3, 4, 5, 6, 7, 8}},
       "Calibration result:\n"
       "  b = [0.000000, 0.000000, 0.000000]\n"
       "  A = [0.000000, 3.000000, 6.000000; 1.000000, 4.000000, 7.000000; "
       "2.000000, 5.000000, 8.000000]\n"},
      {{{nan, -nan, inf}, {-inf, 1e-7f, -1e-7f, 3.4e38f, 0.1f, 1234567.875f, -0.0f, 2.5e-6f, 1}},
       "Calibration result:\n"
       "  b = [NaN, NaN, inf]\n"
       "  A = [-inf, 339999995214436424907732413799364296704.000000, -0.000000; "
       "0.000000, 0.100000, 0.000002; -0.000000, 1234567.875000, 1.000000]\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_calibration_result(c.result), c.text);
}

// The text is written to descriptor 1, not only to a C stream buffer, so the descriptor-level
// capture sees it.
TEST(CalibrationReportTest, WritesTheTextToFileDescriptorOne) {
  StdoutCapture capture;
  write_to_standard_output("Calibration result:\n");
  EXPECT_EQ(capture.finish(), "Calibration result:\n");
}

}  // namespace
}  // namespace tyrn::client
