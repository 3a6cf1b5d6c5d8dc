// Mock log streaming over the mock link: what reaches the device, in which order and at
// what pace, and how the stream's end and failures are reported.
#include <gtest/gtest.h>
#include <pthread.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/device_client.h"
#include "client/interrupt.h"
#include "client/log_replay_thread.h"
#include "client/system_calls.h"
#include "core/framed_packet.h"
#include "fake_clock.h"
#include "fake_system_calls.h"
#include "log_file_writer.h"
#include "wire_recorder.h"

namespace tyrn::client {
namespace {

using core::Bytes;
using stream_testing::eventually;
using stream_testing::LogFileWriter;
using stream_testing::seconds_between;
using stream_testing::TempDir;
using stream_testing::WireRecorder;
using stream_testing::WrittenFrame;
using testing::FakeClock;
using testing::FakeSystemCalls;

constexpr std::uint32_t TICKS_PER_SECOND = 168'000'000;
constexpr std::uint16_t START_MOCK = 5;
constexpr std::uint16_t CANCEL = 255;
constexpr std::uint16_t HEADER_FRAME = 'H';

const Bytes START_MOCK_BYTES = {0x6B, 0xB6, 0x05, 0x00, 0x00, 0x00, 0x00, 0x00, 0x70, 0x68};
const Bytes CANCEL_BYTES = {0x6B, 0xB6, 0xFF, 0x00, 0x00, 0x00, 0x00, 0x00, 0xDD, 0x81};

struct StreamOptions {
  bool realtime = false;
  double speed = 1.0;
  std::uint64_t chunk_size = 8192;
  double start_timeout = 2.0;
  bool cancel_on_finish = true;
};

class MockStreamTest : public ::testing::Test {
 protected:
  void inject_mock_ack(bool success = true) {
    rig->handle->inject_response(START_MOCK, Bytes{static_cast<std::uint8_t>(success ? 1 : 0)});
  }

  std::string write_log(const LogFileWriter& log, const std::string& name = "log.bin") {
    const auto path = dir / name;
    log.write_to(path);
    return path.string();
  }

  std::expected<void, ClientError> start(const std::string& path, StreamOptions options = {}) {
    return rig->client->start_mock_stream(path, options.realtime, options.speed, options.chunk_size,
                                          options.start_timeout, options.cancel_on_finish);
  }

  // Acknowledges mock mode, starts the stream and requires success.
  void start_acknowledged(const std::string& path, StreamOptions options = {}) {
    inject_mock_ack();
    auto started = start(path, options);
    ASSERT_TRUE(started) << started.error().message;
  }

  void wait_until_finished() {
    ASSERT_TRUE(eventually([&] { return !rig->client->is_mock_streaming(); }));
  }

  // The frames the client wrote, by kind. The reader writes queued commands before queued
  // mock frames in each turn, so only the order within each kind is fixed.
  struct Written {
    std::vector<WrittenFrame> commands;
    std::vector<WrittenFrame> mock;
  };

  // Waits until `total` frames have been written, then sorts them by kind.
  Written written(std::size_t total) {
    EXPECT_TRUE(rig->wait_until([&](const auto& frames) { return frames.size() >= total; }))
        << "only " << rig->frames().size() << " of " << total << " frames written";
    Written out;
    for (auto& frame : rig->frames()) {
      (frame.frame.header == core::HEADER_MOCK ? out.mock : out.commands).push_back(frame);
    }
    return out;
  }

  static std::vector<std::uint16_t> ids(const std::vector<WrittenFrame>& frames) {
    std::vector<std::uint16_t> out;
    for (const auto& written : frames) out.push_back(written.frame.identifier);
    return out;
  }

  TempDir dir;
  // A new client and link, the previous client stopped first.
  void fresh_rig() {
    rig.reset();
    rig = std::make_unique<WireRecorder>();
  }

  std::unique_ptr<WireRecorder> rig = std::make_unique<WireRecorder>();
};

TEST_F(MockStreamTest, HeaderOnlyFileSendsTheHeaderFrameAndThenCancel) {
  LogFileWriter log;
  start_acknowledged(write_log(log));
  wait_until_finished();

  // The cancel follows the header by the settle time, so here the order is fixed.
  ASSERT_TRUE(rig->wait_until([](const auto& all) { return all.size() >= 3; }));
  const auto frames = rig->frames();
  ASSERT_EQ(ids(frames), (std::vector<std::uint16_t>{START_MOCK, HEADER_FRAME, CANCEL}));
  EXPECT_EQ(frames[0].bytes, START_MOCK_BYTES);
  const WrittenFrame& header = frames[1];
  EXPECT_EQ(header.frame.header, core::HEADER_MOCK);
  EXPECT_EQ(header.frame.payload, Bytes(log.header().begin(), log.header().end()));
  EXPECT_EQ(Bytes(header.bytes.begin(), header.bytes.begin() + 8),
            (Bytes{0xB6, 0x6B, 0x48, 0x00, 0x1E, 0x01, 0x00, 0x00}));
  EXPECT_EQ(frames[2].bytes, CANCEL_BYTES);

  auto sent = rig->client->stop_mock_stream(false, true);
  ASSERT_TRUE(sent);
  EXPECT_EQ(*sent, std::optional<std::uint64_t>(0));
  EXPECT_TRUE(rig->client->ensure_ok());
}

TEST_F(MockStreamTest, RecordsGoOutInFileOrderWithTheirExactBytesForAnyChunkSize) {
  LogFileWriter log;
  log.record('A', 0, 0x10).zeros(3).record('B', 5, 0x20).record('I', 0xFFFFFFF0u, 0x30);
  log.zeros(20).record('M', 1, 0x01);
  const std::string path = write_log(log);

  for (std::uint64_t chunk_size : {std::uint64_t{1}, std::uint64_t{7}, std::uint64_t{8192}}) {
    SCOPED_TRACE("chunk_size " + std::to_string(chunk_size));
    fresh_rig();

    start_acknowledged(path, {.chunk_size = chunk_size});
    wait_until_finished();
    const Written out = written(7);
    EXPECT_EQ(ids(out.commands), (std::vector<std::uint16_t>{START_MOCK, CANCEL}));
    EXPECT_EQ(out.commands[1].bytes, CANCEL_BYTES);
    const auto& frames = out.mock;
    ASSERT_EQ(ids(frames), (std::vector<std::uint16_t>{HEADER_FRAME, 'A', 'B', 'I', 'M'}));
    // Each record travels without its type byte: timestamp, then body.
    EXPECT_EQ(frames[1].frame.payload,
              (Bytes{0x00, 0x00, 0x00, 0x00, 0x10, 0x11, 0x12, 0x13, 0x14, 0x15}));
    EXPECT_EQ(frames[2].frame.payload,
              (Bytes{0x05, 0x00, 0x00, 0x00, 0x20, 0x21, 0x22, 0x23, 0x24, 0x25}));
    EXPECT_EQ(frames[3].frame.payload.size(), 19u);
    EXPECT_EQ(frames[4].bytes,
              (Bytes{0xB6, 0x6B, 0x4D, 0x00, 0x0B, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00,
                     0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0xB1, 0x18}));
    for (std::size_t i = 1; i < 4; ++i) {
      const auto& frame = frames[i].frame;
      EXPECT_EQ(
          frames[i].bytes,
          core::FramedPacket::make(core::HEADER_MOCK, frame.identifier, frame.payload).to_bytes());
    }
    auto sent = rig->client->stop_mock_stream(false, true);
    ASSERT_TRUE(sent);
    EXPECT_EQ(*sent, std::optional<std::uint64_t>(4));
  }
}

TEST_F(MockStreamTest, CompleteReplayReturnsTheRecordCountAndIgnoresDataAfterTheEndMarker) {
  LogFileWriter log;
  log.records(100, TICKS_PER_SECOND / 1000).zeros(21).records(5, 1);
  start_acknowledged(write_log(log));
  wait_until_finished();

  const Written out = written(103);
  EXPECT_EQ(out.mock.size(), 101u);  // header and 100 records
  EXPECT_EQ(ids(out.commands), (std::vector<std::uint16_t>{START_MOCK, CANCEL}));
  auto sent = rig->client->stop_mock_stream(false, true);
  ASSERT_TRUE(sent);
  EXPECT_EQ(*sent, std::optional<std::uint64_t>(100));
  // The stream is collected: nothing left to report.
  auto again = rig->client->stop_mock_stream(false, true);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, std::nullopt);
}

TEST_F(MockStreamTest, FinishingCancelGoesOutAfterTheLastRecord) {
  // Unpaced, every record is queued at once; the cancel that ends the stream must still
  // reach the device after all of them, or the device leaves mock mode early.
  LogFileWriter log;
  log.records(2000, 1);
  start_acknowledged(write_log(log));
  wait_until_finished();

  ASSERT_TRUE(rig->wait_until([](const auto& all) { return all.size() >= 2003; }));
  const auto frames = rig->frames();
  ASSERT_EQ(frames.size(), 2003u);
  EXPECT_EQ(frames.front().frame.identifier, START_MOCK);
  EXPECT_EQ(frames.back().bytes, CANCEL_BYTES);
  for (std::size_t i = 1; i + 1 < frames.size(); ++i) {
    ASSERT_EQ(frames[i].frame.header, core::HEADER_MOCK) << "frame " << i;
  }
}

TEST_F(MockStreamTest, ChunkSizeZeroReadsNothingAndSendsOnlyTheHeader) {
  LogFileWriter log;
  log.records(10, 1);
  start_acknowledged(write_log(log), {.chunk_size = 0});
  wait_until_finished();
  EXPECT_EQ(ids(written(3).mock), (std::vector<std::uint16_t>{HEADER_FRAME}));
  auto sent = rig->client->stop_mock_stream(false, true);
  ASSERT_TRUE(sent);
  EXPECT_EQ(*sent, std::optional<std::uint64_t>(0));
}

TEST_F(MockStreamTest, WithoutCancelOnFinishTheStreamEndsWithItsLastRecord) {
  LogFileWriter log;
  log.records(3, 1);
  start_acknowledged(write_log(log), {.cancel_on_finish = false});
  wait_until_finished();
  ASSERT_TRUE(rig->client->stop_mock_stream(false, true));
  EXPECT_EQ(ids(written(5).mock), (std::vector<std::uint16_t>{HEADER_FRAME, 'A', 'B', 'I'}));
  // Every command queued is written by the time the client has stopped.
  ASSERT_TRUE(rig->client->stop());
  EXPECT_EQ(ids(written(5).commands), (std::vector<std::uint16_t>{START_MOCK}));
}

TEST_F(MockStreamTest, StartingOnAStoppedClientStartsTheReaderFirst) {
  LogFileWriter log;
  ASSERT_FALSE(rig->client->is_running());
  start_acknowledged(write_log(log));
  EXPECT_TRUE(rig->client->is_running());
  wait_until_finished();
}

TEST_F(MockStreamTest, SecondStartWhileStreamingFailsAndSendsNothing) {
  LogFileWriter log;
  log.records(200, TICKS_PER_SECOND);  // 10 s of log per paced batch
  const std::string path = write_log(log);
  start_acknowledged(path, {.realtime = true});
  // The lead-in and the first batch go out at once; then the stream sleeps.
  ASSERT_TRUE(rig->wait_until([](const auto& frames) { return frames.size() >= 87; }));
  EXPECT_TRUE(rig->client->is_mock_streaming());

  auto second = start(path);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind, ClientError::Kind::MockAlreadyRunning);
  EXPECT_EQ(second.error().message, "Mock stream already running");

  const auto asked = stream_testing::WallClock::now();
  auto sent = rig->client->stop_mock_stream(false, true);
  // The stop flag is seen within one sleep slice.
  EXPECT_LT(seconds_between(asked, stream_testing::WallClock::now()), 1.0);
  ASSERT_TRUE(sent);
  EXPECT_EQ(*sent, std::optional<std::uint64_t>(85));
  ASSERT_TRUE(rig->client->stop());
  const auto all_ids = rig->identifiers();
  EXPECT_EQ(std::count(all_ids.begin(), all_ids.end(), START_MOCK), 1);
}

TEST_F(MockStreamTest, NextStartCollectsAFinishedStream) {
  LogFileWriter first;
  first.records(3, 1);
  LogFileWriter second;
  second.records(5, 1);
  start_acknowledged(write_log(first, "first.bin"));
  wait_until_finished();
  EXPECT_FALSE(rig->client->is_mock_streaming());

  start_acknowledged(write_log(second, "second.bin"));
  wait_until_finished();
  auto sent = rig->client->stop_mock_stream(false, true);
  ASSERT_TRUE(sent);
  EXPECT_EQ(*sent, std::optional<std::uint64_t>(5));
  const Written out = written(14);
  EXPECT_EQ(ids(out.commands),
            (std::vector<std::uint16_t>{START_MOCK, CANCEL, START_MOCK, CANCEL}));
  EXPECT_EQ(ids(out.mock), (std::vector<std::uint16_t>{HEADER_FRAME, 'A', 'B', 'I', HEADER_FRAME,
                                                       'A', 'B', 'I', 'M', 'A'}));
}

TEST_F(MockStreamTest, UnansweredStartTimesOutAndALateAcknowledgementServesTheNextStart) {
  LogFileWriter log;
  const std::string path = write_log(log);
  auto timed_out = start(path, {.start_timeout = 0.05});
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().kind, ClientError::Kind::MockAckTimeout);
  EXPECT_EQ(timed_out.error().message, "Timed out waiting for mock acknowledgement");
  EXPECT_FALSE(rig->client->is_mock_streaming());

  inject_mock_ack();
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(rig->state->to_client_mutex);
    return rig->state->to_client.empty();
  }));
  auto started = start(path, {.start_timeout = 0.0});
  ASSERT_TRUE(started) << started.error().message;
  wait_until_finished();
}

TEST_F(MockStreamTest, RejectedStartFailsAndStartsNoStream) {
  LogFileWriter log;
  inject_mock_ack(false);
  auto rejected = start(write_log(log));
  ASSERT_FALSE(rejected);
  EXPECT_EQ(rejected.error().kind, ClientError::Kind::MockRejected);
  EXPECT_EQ(rejected.error().message, "Device rejected mock mode");
  EXPECT_FALSE(rig->client->is_mock_streaming());
  auto sent = rig->client->stop_mock_stream(false, true);
  ASSERT_TRUE(sent);
  EXPECT_EQ(*sent, std::nullopt);
}

TEST_F(MockStreamTest, InvalidStartTimeoutAndQueuedFailuresStopTheStartBeforeAnythingIsSent) {
  LogFileWriter log;
  const std::string path = write_log(log);
  for (double timeout : {-1.0, std::nan("")}) {
    auto failed = start(path, {.start_timeout = timeout});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, ClientError::Kind::InvalidTimeout);
  }
  // A stream failure is queued; the next start reports it instead of starting.
  start_acknowledged((dir / "missing.bin").string());
  wait_until_finished();
  auto failed = start(path);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, ClientError::Kind::MockStreamFailed);
  EXPECT_EQ(failed.error().message, "No such file or directory (os error 2)");
  EXPECT_EQ(failed.error().os_errno, ENOENT) << "the queued failure keeps the system's errno";
  ASSERT_TRUE(rig->client->stop());
  EXPECT_EQ(rig->identifiers(), (std::vector<std::uint16_t>{START_MOCK, CANCEL}));
}

struct StreamFailureCase {
  std::string name;
  std::string path;  // relative to the test's directory; "" for the valid log
  double speed;
  std::uint64_t chunk_size;
  std::string message;
  bool header_sent;
};

TEST_F(MockStreamTest, StreamFailuresAreQueuedReturnedByTheStopAndStillCancel) {
  LogFileWriter valid;
  valid.records(3, 1);
  write_log(valid, "valid.bin");
  Bytes short_file(100, 0x41);
  {
    std::ofstream out(dir / "short.bin", std::ios::binary);
    out.write(reinterpret_cast<const char*>(short_file.data()), 100);
  }
  constexpr std::uint64_t two_to_63 = std::uint64_t{1} << 63;
  const double nan = std::numeric_limits<double>::quiet_NaN();

  std::vector<StreamFailureCase> cases = {
      {"missing file", "missing.bin", 1.0, 8192, "No such file or directory (os error 2)", false},
      {"NUL in the path", std::string("valid.bin\0x", 11), 1.0, 8192,
       "file name contained an unexpected NUL byte", false},
      {"shorter than the header", "short.bin", 1.0, 8192, "failed to fill whole buffer", false},
      {"speed zero", "valid.bin", 0.0, 8192, "speed must be > 0", false},
      {"negative speed", "valid.bin", -2.0, 8192, "speed must be > 0", false},
      {"NaN speed", "valid.bin", nan, 8192, "speed must be > 0", false},
      {"chunk of 2^63 bytes", "valid.bin", 1.0, two_to_63,
       "cannot allocate a read buffer of 9223372036854775808 bytes", true},
      {"largest chunk", "valid.bin", 1.0, std::numeric_limits<std::uint64_t>::max(),
       "cannot allocate a read buffer of 18446744073709551615 bytes", true},
  };
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // Sanitizer allocators abort on such a request instead of failing it.
  cases.push_back({"chunk of 2^62 bytes", "valid.bin", 1.0, std::uint64_t{1} << 62,
                   "cannot allocate a read buffer of 4611686018427387904 bytes", true});
#endif

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_rig();

    const std::string path = (dir.path().string() + "/").append(c.path);
    start_acknowledged(path, {.speed = c.speed, .chunk_size = c.chunk_size});
    wait_until_finished();

    auto reported = rig->client->ensure_ok();
    ASSERT_FALSE(reported);
    EXPECT_EQ(reported.error().message, c.message);
    EXPECT_TRUE(rig->client->ensure_ok());

    auto stopped = rig->client->stop_mock_stream(false, true);
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().message, c.message);
    if (c.message == "speed must be > 0") {
      EXPECT_EQ(stopped.error().kind, ClientError::Kind::MockSpeedInvalid);
    }

    const Written out = written(c.header_sent ? 3 : 2);
    EXPECT_EQ(ids(out.commands), (std::vector<std::uint16_t>{START_MOCK, CANCEL}));
    EXPECT_EQ(ids(out.mock), c.header_sent ? std::vector<std::uint16_t>{HEADER_FRAME}
                                           : std::vector<std::uint16_t>{});
  }
}

TEST_F(MockStreamTest, PathsThatCanHoldNoLogAreRefusedBeforeTheDeviceIsAsked) {
  std::filesystem::create_directory(dir / "a-directory");
  const std::string directory = (dir / "a-directory").string();
  const std::vector<std::pair<std::string, std::string>> cases = {
      {directory, "Cannot replay '" + directory + "': it is a directory, not a log file"},
      {"/dev/null", "Cannot replay '/dev/null': it is a character device, not a log file"},
  };
  for (const auto& [path, message] : cases) {
    SCOPED_TRACE(path);
    auto started = start(path);
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().kind, ClientError::Kind::MockLogUnusable);
    EXPECT_EQ(started.error().message, message);
    EXPECT_FALSE(rig->client->is_mock_streaming());
  }
  EXPECT_TRUE(rig->frames().empty()) << "the device was never asked into mock mode";
}

// A FIFO in the test's directory; the log arrives through it only when the test writes it.
struct Fifo {
  explicit Fifo(std::filesystem::path where) : path(std::move(where)) {
    EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
  }
  std::filesystem::path path;
};

TEST_F(MockStreamTest, AFifoNobodyWritesHoldsTheStreamOnlyUntilItIsStopped) {
  Fifo fifo(dir / "silent.fifo");
  start_acknowledged(fifo.path.string());
  EXPECT_TRUE(rig->client->is_mock_streaming());
  // Without a writer the stream waits; the stop ends the wait at once.
  auto sent = rig->client->stop_mock_stream(true, true);
  ASSERT_TRUE(sent) << sent.error().message;
  EXPECT_EQ(*sent, std::optional<std::uint64_t>(0));
  EXPECT_TRUE(rig->client->ensure_ok());
  // And a FIFO left waiting does not hold up the client's own stop.
  start_acknowledged(fifo.path.string());
  ASSERT_TRUE(rig->client->stop());
}

TEST_F(MockStreamTest, AFifoThatDeliversALogReplaysItLikeAFile) {
  LogFileWriter log;
  log.records(30, 1);
  Fifo fifo(dir / "log.fifo");
  start_acknowledged(fifo.path.string());
  {
    // Opened and written after the stream began waiting for a writer.
    std::ofstream writer(fifo.path, std::ios::binary);
    writer.write(reinterpret_cast<const char*>(log.bytes().data()),
                 static_cast<std::streamsize>(log.bytes().size()));
  }
  wait_until_finished();
  auto sent = rig->client->stop_mock_stream(false, true);
  ASSERT_TRUE(sent) << sent.error().message;
  EXPECT_EQ(*sent, std::optional<std::uint64_t>(30));
  EXPECT_EQ(written(32).mock.size(), 31u) << "the header and every record";
}

// A read that stays inside the kernel until the test lets it go, as on a hung mount; then
// it returns what `then` does (by default it fails with EIO).
class StallingRead {
 public:
  ssize_t read(const std::function<ssize_t()>& then = [] {
    errno = EIO;
    return ssize_t{-1};
  }) {
    {
      std::unique_lock lock(mutex_);
      entered_ = true;
      ++inside_;
      changed_.notify_all();
      changed_.wait(lock, [&] { return released_; });
      --inside_;
      changed_.notify_all();
    }
    return then();
  }
  void wait_until_entered() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return entered_; });
  }
  // Lets the reads go and returns once every one has left: a thread left behind touches
  // this object no more, so it may go with the test's frame.
  void release() {
    std::unique_lock lock(mutex_);
    released_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return inside_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int inside_ = 0;
  bool entered_ = false;
  bool released_ = false;
};

// The system calls while a test runs: reads of the log at `path` go through `stall` and,
// once it lets them go, fail with EIO, or with `read_after_release` read the file after all.
class StallingLogCalls {
 public:
  StallingLogCalls(std::string path, StallingRead& stall, bool read_after_release = false)
      : path_(std::move(path)) {
    calls_.open = [this](const char* name, int flags) {
      const int fd = FakeSystemCalls::real().open(name, flags);
      if (name == path_) log_fd_ = fd;
      return fd;
    };
    calls_.read = [this, &stall, read_after_release](int fd, void* buffer, std::size_t size) {
      const auto real = [&] { return FakeSystemCalls::real().read(fd, buffer, size); };
      if (fd != log_fd_) return real();
      return read_after_release ? stall.read(real) : stall.read();
    };
  }

 private:
  std::string path_;
  std::atomic<int> log_fd_{-1};
  FakeSystemCalls calls_;
};

// A stop waits for a file read that has lasted up to the stall limit, and leaves a thread
// stuck in one for longer behind, so stopping never hangs. The client's clock is a fake one
// that stands still while the read is stuck, except for what the test adds.
TEST_F(MockStreamTest, StopWaitsForASlowFileReadAndLeavesAStalledOneBehind) {
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    std::chrono::nanoseconds inside_read;  // when the stop first looks
    std::string stop_result;
  };
  const std::vector<Case> cases = {
      // Released at the stop's third look, the read fails and the stop reports that.
      {"up to the limit", REPLAY_FILE_CALL_STALL, "Input/output error (os error 5)"},
      {"past the limit", REPLAY_FILE_CALL_STALL + 1ns,
       "Mock stream thread stalled in a read of the log file and was left behind"},
  };
  LogFileWriter log;
  const std::string path = write_log(log);
  const int threads = testing::thread_count();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    StallingRead stall;
    std::atomic<bool> stopping{false};
    std::atomic<int> looks{0};
    clock.on_now = [&] {
      if (stopping && ++looks == 3) stall.release();
    };
    StallingLogCalls calls(path, stall);
    rig = std::make_unique<WireRecorder>(clock);

    start_acknowledged(path);
    stall.wait_until_entered();
    clock.advance(c.inside_read);
    stopping = true;
    auto sent = rig->client->stop_mock_stream(true, true);
    EXPECT_EQ(sent ? std::string("<succeeded>") : sent.error().message, c.stop_result);
    EXPECT_FALSE(rig->client->is_mock_streaming());

    // A thread left behind ends on its own once its read returns; nothing waits for it.
    stall.release();
    rig.reset();
    // But this test must: the thread's last calls still go through `calls`, `stall` and
    // `clock`.
    EXPECT_TRUE(eventually([&] { return testing::thread_count() == threads; }));
  }
}

// Answers "stop" at its first question.
class StopAtOnce final : public Interrupt {
 public:
  bool requested() noexcept override { return true; }
};

TEST_F(MockStreamTest, AnInterruptedBlockingStopLeavesTheStreamStoppingForALaterStop) {
  LogFileWriter log;
  log.records(5, 1);
  const std::string path = write_log(log);
  StallingRead stall;
  StallingLogCalls calls(path, stall, true);
  start_acknowledged(path);
  stall.wait_until_entered();
  {
    StopAtOnce interrupt;
    InterruptScope scope(interrupt);
    auto stopped = rig->client->stop_mock_stream(false, true);
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().kind, ClientError::Kind::Interrupted);
  }
  EXPECT_TRUE(rig->client->is_mock_streaming()) << "told to stop, still the client's";
  stall.release();
  auto collected = rig->client->stop_mock_stream(false, true);
  ASSERT_TRUE(collected) << collected.error().message;
  EXPECT_TRUE(collected->has_value());
  EXPECT_FALSE(rig->client->is_mock_streaming());
}

TEST_F(MockStreamTest, ClientStopReportsAFailedStreamOnceMore) {
  start_acknowledged((dir / "missing.bin").string());
  wait_until_finished();
  ASSERT_TRUE(rig->client->stop());
  // Queued by the thread, then by stop() when it collected the thread.
  for (int i = 0; i < 2; ++i) {
    auto reported = rig->client->ensure_ok();
    ASSERT_FALSE(reported);
    EXPECT_EQ(reported.error().message, "No such file or directory (os error 2)");
  }
  EXPECT_TRUE(rig->client->ensure_ok());
}

TEST_F(MockStreamTest, StopWithoutBlockReturnsNothingAndTheStreamStillEnds) {
  LogFileWriter log;
  log.records(200, TICKS_PER_SECOND);
  const std::string path = write_log(log);
  // The stream is held in its first read of the log, so it cannot have ended by the time
  // the first stop looks: a thread that saw the stop and ended at once would be collected.
  StallingRead stall;
  StallingLogCalls calls(path, stall, true);
  start_acknowledged(path, {.realtime = true});
  stall.wait_until_entered();

  auto stopped = rig->client->stop_mock_stream(false, false);
  stall.release();
  ASSERT_TRUE(stopped);
  EXPECT_EQ(*stopped, std::nullopt);
  wait_until_finished();

  // The finished thread is collected by the next stop, without waiting.
  auto collected = rig->client->stop_mock_stream(false, false);
  ASSERT_TRUE(collected);
  ASSERT_TRUE(collected->has_value());
  EXPECT_LE(**collected, 85u);
  auto nothing = rig->client->stop_mock_stream(false, false);
  ASSERT_TRUE(nothing);
  EXPECT_EQ(*nothing, std::nullopt);
}

TEST_F(MockStreamTest, StopWithoutAStreamStillQueuesTheCancel) {
  auto stopped = rig->client->stop_mock_stream(true, true);
  ASSERT_TRUE(stopped);
  EXPECT_EQ(*stopped, std::nullopt);
  // Queued while stopped, written once the reader runs.
  ASSERT_TRUE(rig->client->start());
  ASSERT_TRUE(rig->wait_for_identifier(CANCEL));
  EXPECT_EQ(rig->frames().front().bytes, CANCEL_BYTES);
}

// Every way of ending a stream on a client that is stopped right afterwards still gets the
// cancel to the device.
TEST_F(MockStreamTest, CancelReachesTheDeviceWhenTheClientStopsRightAfter) {
  LogFileWriter log;
  log.records(200, TICKS_PER_SECOND);
  const std::string path = write_log(log);

  struct Ending {
    std::string name;
    void (*end)(DeviceClient&);
    long cancels;
  };
  const std::vector<Ending> endings = {
      {"stop_mock_stream with cancel, then stop",
       [](DeviceClient& c) {
         ASSERT_TRUE(c.stop_mock_stream(true, true));
         ASSERT_TRUE(c.stop());
       },
       2},
      {"stop alone (cancel on finish)", [](DeviceClient& c) { ASSERT_TRUE(c.stop()); }, 1},
      {"leaving a context block", [](DeviceClient& c) { ASSERT_TRUE(c.exit_context()); }, 2},
  };
  for (const auto& ending : endings) {
    SCOPED_TRACE(ending.name);
    fresh_rig();

    start_acknowledged(path, {.realtime = true});
    ASSERT_TRUE(rig->wait_until([](const auto& frames) { return frames.size() >= 2; }));
    ending.end(*rig->client);
    EXPECT_FALSE(rig->client->is_running());
    const auto all_ids = rig->identifiers();
    EXPECT_EQ(std::count(all_ids.begin(), all_ids.end(), CANCEL), ending.cancels);
  }
}

// The stream thread's body on a fake clock: the sleeps pacing asks for, exactly, and how
// many frames went out before each of them.
class ReplayPacing : public ::testing::Test {
 protected:
  // 1/64 s of log time between records, so that every span below is exact in binary.
  static constexpr std::uint32_t INTERVAL_TICKS = TICKS_PER_SECOND / 64;

  struct Run {
    LogReplayResult result;
    std::vector<std::chrono::nanoseconds> sleeps;
    std::vector<std::size_t> frames_before;  // mock frames sent before each sleep
    std::size_t frames = 0;                  // mock frames sent in all, the header counted
    std::vector<std::uint16_t> commands;
    std::chrono::nanoseconds elapsed{};
  };

  // Replays `records` records. The clock plays the reader too: each sleep takes what was
  // sent before it, and `late` may then move the clock on, as a late wake-up would.
  Run replay(std::size_t records, bool realtime, double speed,
             std::function<void(FakeClock&, std::size_t sleep)> late = {}) {
    LogFileWriter log;
    log.records(records, INTERVAL_TICKS);
    const auto path = dir / "paced.bin";
    log.write_to(path);

    FakeClock clock;
    auto [mock_tx, mock_rx] = channel<core::FramedPacket>();
    auto [command_tx, command_rx] = channel<core::FramedPacket>();
    auto [error_tx, error_rx] = channel<ClientError>();
    Run run;
    clock.on_sleep = [&](std::chrono::nanoseconds) {
      run.frames += mock_rx.drain().size();
      run.frames_before.push_back(run.frames);
      EXPECT_EQ(command_rx.try_recv().error(), RecvError::Empty)
          << "the cancel goes out only after the last sleep";
      if (late) late(clock, run.frames_before.size() - 1);
    };
    run.result = run_log_replay(LogReplayInputs{.log_path = path.string(),
                                                .realtime = realtime,
                                                .speed = speed,
                                                .stop = std::make_shared<StopSignal>(),
                                                .mock_data_tx = std::move(mock_tx),
                                                .command_tx = std::move(command_tx),
                                                .error_tx = std::move(error_tx),
                                                .clock = &clock});
    run.frames += mock_rx.drain().size();
    for (const auto& command : command_rx.drain()) run.commands.push_back(command.identifier);
    run.sleeps = clock.sleeps();
    run.elapsed = clock.elapsed();
    EXPECT_EQ(error_rx.try_recv().error(), RecvError::Disconnected) << "no failure reported";
    return run;
  }

  TempDir dir;
};

TEST_F(ReplayPacing, BatchesAfterTheLeadInSleepTheirLogTimeScaledBySpeed) {
  using namespace std::chrono_literals;
  using Sleeps = std::vector<std::chrono::nanoseconds>;
  using Counts = std::vector<std::size_t>;
  struct Case {
    std::string name;
    std::size_t records;
    bool realtime;
    double speed;
    Sleeps sleeps;  // the settle pause after the header first
    Counts frames_before;
  };
  const Case cases[] = {
      // 75 records at once, then three batches of 10, each 10/64 s of log time.
      {"real time", 105, true, 1.0, {100ms, 156'250us, 156'250us, 156'250us}, {1, 86, 96, 106}},
      {"twice as fast", 105, true, 2.0, {100ms, 78'125us, 78'125us, 78'125us}, {1, 86, 96, 106}},
      {"half as fast", 105, true, 0.5, {100ms, 312'500us, 312'500us, 312'500us}, {1, 86, 96, 106}},
      {"a short last batch", 80, true, 1.0, {100ms, 78'125us}, {1, 81}},
      // Nothing beyond the lead-in is paced; the last 1 ms sleep is the wait for the reader
      // to take the records before the cancel goes out.
      {"only the lead-in", 75, true, 1.0, {100ms, 1ms}, {1, 76}},
      {"not real time", 105, false, 1.0, {100ms, 1ms}, {1, 106}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Run run = replay(c.records, c.realtime, c.speed);
    ASSERT_TRUE(run.result) << run.result.error().message;
    EXPECT_EQ(*run.result, c.records);
    EXPECT_EQ(run.frames, c.records + 1);
    EXPECT_EQ(run.commands, (std::vector<std::uint16_t>{CANCEL}));
    EXPECT_EQ(run.sleeps, c.sleeps);
    EXPECT_EQ(run.frames_before, c.frames_before);
    // Nothing but the sleeps takes time on this clock.
    std::chrono::nanoseconds slept{};
    for (const auto sleep : run.sleeps) slept += sleep;
    EXPECT_EQ(run.elapsed, slept);
  }
}

TEST_F(ReplayPacing, AStreamThatFellBehindCatchesUpWithoutSleeping) {
  using namespace std::chrono_literals;
  // The first paced sleep wakes 0.5 s late: the clock then stands at 0.65625 s of paced
  // time while the log has covered 0.15625 s. Batches 2 to 4 (up to 0.625 s of log time)
  // go out without sleeping; from batch 5 (0.78125 s) the log is ahead again and each
  // batch sleeps its own log time.
  const Run run = replay(155, true, 1.0, [](FakeClock& clock, std::size_t sleep) {
    if (sleep == 1) clock.advance(500ms);
  });
  ASSERT_TRUE(run.result) << run.result.error().message;
  EXPECT_EQ(*run.result, 155u);
  EXPECT_EQ(run.sleeps, (std::vector<std::chrono::nanoseconds>{100ms, 156'250us, 156'250us,
                                                               156'250us, 156'250us, 156'250us}));
  EXPECT_EQ(run.frames_before, (std::vector<std::size_t>{1, 86, 126, 136, 146, 156}));
  EXPECT_EQ(run.elapsed, 100ms + 500ms + 5 * 156'250us);
}

TEST_F(MockStreamTest, StreamThreadThatCannotBeCreatedFailsTheStart) {
  LogFileWriter log;
  const std::string path = write_log(log);
  ASSERT_TRUE(rig->client->start());
  inject_mock_ack();

  // New threads now need a stack larger than the address space.
  pthread_attr_t saved;
  ASSERT_EQ(pthread_getattr_default_np(&saved), 0);
  pthread_attr_t huge;
  pthread_attr_init(&huge);
  pthread_attr_setstacksize(&huge, std::size_t{1} << 50);
  ASSERT_EQ(pthread_setattr_default_np(&huge), 0);
  auto started = start(path);
  pthread_setattr_default_np(&saved);
  pthread_attr_destroy(&huge);
  pthread_attr_destroy(&saved);

  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().kind, ClientError::Kind::SpawnFailed);
  EXPECT_EQ(started.error().message.rfind("failed to spawn thread: ", 0), 0u)
      << started.error().message;
  EXPECT_FALSE(rig->client->is_mock_streaming());
}

}  // namespace
}  // namespace tyrn::client
