// The reader waits on its link until bytes, a queued frame or a stop request arrive, and the
// caller's waits end as soon as the reader has ended on a failure.
#include <gtest/gtest.h>

#include <thread>

#include "client/device_client.h"
#include "client_test_support.h"
#include "core/client_packets.h"

namespace tyrn::client {
namespace {

using namespace testing;

constexpr std::uint16_t kGetDeviceInfo = 1;
constexpr std::uint16_t kStartMockMode = 5;
constexpr std::uint16_t kSetMagnetometerCalibration = 6;

core::Bytes command(std::uint16_t identifier) {
  return core::FramedPacket::make(core::HEADER_COMMAND, identifier, {}).to_bytes();
}

// The identifier of the frame at the start of `written`.
std::uint16_t identifier_of(const Bytes& written) {
  return core::read_u16_le(core::ByteView(written).subspan(2));
}

struct Rig {
  std::shared_ptr<ScriptedLinkControl> control = std::make_shared<ScriptedLinkControl>();
  std::unique_ptr<DeviceClient> client =
      DeviceClient::from_link(std::make_unique<ScriptedLink>(control));

  // Waits until the reader sits in a read with nothing left to deliver.
  void wait_until_idle() {
    ASSERT_TRUE(eventually([&] {
      std::lock_guard lock(control->mutex);
      return control->idle;
    }));
  }
  template <class F>
  auto inspect(F look) {
    std::lock_guard lock(control->mutex);
    return look(*control);
  }
  // The device hangs up right after it receives a frame of `identifier`, answering it
  // first with `answer` when one is given.
  void hang_up_after(std::uint16_t identifier, std::optional<Bytes> answer = std::nullopt) {
    std::lock_guard lock(control->mutex);
    control->on_write = [=](ScriptedLinkControl& link, const Bytes& written) {
      if (identifier_of(written) != identifier) return;
      if (answer) link.reads.push_back(*answer);
      link.read_failure = hang_up();
    };
  }
};

TEST(ReaderWakeUp, AnIdleReaderWaitsInOneReadAndFlushesNothing) {
  Rig rig;
  ASSERT_TRUE(rig.client->start());
  rig.wait_until_idle();
  EXPECT_EQ(rig.inspect([](auto& c) { return c.read_calls; }), 1);
  EXPECT_EQ(rig.inspect([](auto& c) { return c.flushes; }), 0) << "nothing was written";
  // The wait has no time-out of its own: only stop() ends it.
  ASSERT_TRUE(rig.client->stop());
  EXPECT_EQ(rig.inspect([](auto& c) { return c.empty_reads; }), 1);
}

TEST(ReaderWakeUp, AQueuedCommandEndsTheWaitAndIsWrittenAndFlushedOnce) {
  Rig rig;
  ASSERT_TRUE(rig.client->start());
  rig.wait_until_idle();
  ASSERT_TRUE(rig.client->reboot());
  ASSERT_TRUE(
      eventually([&] { return rig.inspect([](auto& c) { return c.written.size(); }) > 0; }));
  rig.wait_until_idle();
  rig.inspect([](ScriptedLinkControl& c) {
    EXPECT_EQ(c.written, command(4));
    EXPECT_EQ(c.flushes, 1);
    EXPECT_EQ(c.read_calls, 2) << "one wait before the command, one after";
    return 0;
  });
  ASSERT_TRUE(rig.client->stop());
}

TEST(ReaderWakeUp, StopRequestsAndQueuedCommandsAreServedOnAnyLinkTimeOut) {
  // The client's time-out no longer bounds the reader's wait: a link that never delivers a
  // byte still lets stop() return, and commands queued right before it are written.
  Rig rig;
  ASSERT_TRUE(rig.client->start());
  for (int round = 0; round < 20; ++round) {
    ASSERT_TRUE(rig.client->reboot());
    ASSERT_TRUE(rig.client->stop());
    ASSERT_TRUE(rig.client->start());
  }
  ASSERT_TRUE(rig.client->stop());
  Bytes expected;
  for (int round = 0; round < 20; ++round) expected = concat({expected, command(4)});
  EXPECT_EQ(rig.inspect([](auto& c) { return c.written; }), expected);
}

TEST(ReaderEnd, AnExchangeWaitingForAnAnswerFailsWithTheReadersFailure) {
  Rig rig;
  rig.hang_up_after(kGetDeviceInfo);
  ASSERT_TRUE(rig.client->start());
  // A day-long time-out: only the reader's end can finish this call.
  auto info = rig.client->get_device_info(86'400.0);
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error().kind, ClientError::Kind::LinkDisconnected);
  EXPECT_EQ(info.error().message, "Serial port disconnected");
  EXPECT_TRUE(rig.client->ensure_ok()) << "the failure is reported once";
  EXPECT_EQ(error_text(rig.client->get_device_info(1.0)), "Command channel closed");
  ASSERT_TRUE(rig.client->stop());
}

TEST(ReaderEnd, TheMockStartsWaitForItsAcknowledgementFailsWithTheReadersFailure) {
  Rig rig;
  rig.hang_up_after(kStartMockMode);
  ASSERT_TRUE(rig.client->start());
  auto started = rig.client->start_mock_stream("/nonexistent.log", true, 1.0, 8192, 86'400.0, true);
  EXPECT_EQ(error_text(started), "Serial port disconnected");
  EXPECT_FALSE(rig.client->is_mock_streaming());
  ASSERT_TRUE(rig.client->stop());
}

TEST(ReaderEnd, ACalibrationCollectingForADayEndsWithTheReadersFailure) {
  Rig rig;
  // The device accepts the neutral reset, then hangs up while readings are collected.
  rig.hang_up_after(kSetMagnetometerCalibration,
                    response_frame(kSetMagnetometerCalibration, ack_payload(true)));
  ASSERT_TRUE(rig.client->start());
  auto session = rig.client->run_and_apply_magnetometer_calibration(86'400.0, 86'400.0);
  EXPECT_EQ(error_text(session), "Serial port disconnected");
  // The listener was collected: a new session finds no calibration in progress.
  EXPECT_EQ(error_text(rig.client->start_calibration_listener()), "<succeeded>");
  EXPECT_FALSE(rig.client->stop_calibration_listener().value().has_value());
  ASSERT_TRUE(rig.client->stop());
}

TEST(ReaderEnd, ABlockingTelemetryWaitEndsWithTheReadersFailure) {
  Rig rig;
  ASSERT_TRUE(rig.client->start());
  rig.wait_until_idle();
  // Whether the link fails before the wait begins or during it, the call reports the
  // failure instead of waiting out a day.
  std::thread device(
      [&] { rig.control->update([&] { rig.control->read_failure = link_error("gone"); }); });
  auto packets = rig.client->get_data_packets(true, 86'400.0);
  device.join();
  EXPECT_EQ(error_text(packets), "gone");
  ASSERT_TRUE(rig.client->stop());
  // A new run feeds the channel again: a blocking wait times out as usual.
  rig.control->update([&] { rig.control->read_failure.reset(); });
  ASSERT_TRUE(rig.client->start());
  EXPECT_EQ(error_text(rig.client->get_data_packets(true, 0.01)), "timed out waiting on channel");
  ASSERT_TRUE(rig.client->stop());
}

TEST(ReaderEnd, MemoryRunningOutInTheReaderIsReportedLikeALinkFailure) {
  Rig rig;
  ASSERT_TRUE(rig.client->start());
  rig.wait_until_idle();
  rig.control->update([&] { rig.control->throw_bad_alloc = true; });
  ASSERT_TRUE(eventually([&] { return !rig.client->is_running(); }));
  EXPECT_EQ(error_text(rig.client->ensure_ok()), "out of memory");
  EXPECT_EQ(error_text(rig.client->reboot()), "Command channel closed");
  rig.control->update([&] { rig.control->throw_bad_alloc = false; });
  ASSERT_TRUE(rig.client->stop());
  ASSERT_TRUE(rig.client->start()) << "the link came back";
  EXPECT_TRUE(rig.client->is_running());
  ASSERT_TRUE(rig.client->stop());
}

}  // namespace
}  // namespace tyrn::client
