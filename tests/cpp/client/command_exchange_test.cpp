// Typed operations and the response matching of the command exchange, on the mock link.
#include <gtest/gtest.h>

#include <cmath>

#include "client/device_client.h"
#include "client/interrupt.h"
#include "client_test_support.h"

namespace tyrn::client {
namespace {

using namespace testing;

// The frame the client writes for a command with an empty payload, compared against what the link
// received.
core::Bytes command_bytes(std::uint16_t identifier) {
  return core::FramedPacket::make(core::HEADER_COMMAND, identifier, {}).to_bytes();
}

// The reader runs for every test in this fixture; a failed start in SetUp aborts the test before
// its body.
class CommandExchange : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(rig.client->start()); }
  void TearDown() override { ASSERT_TRUE(rig.client->stop()); }

  MockRig rig;
};

// Zero-wait operations queue their commands and return at once with nothing. settle waits until
// every queued command is written, so take_written sees all six frames in the order they were
// issued.
TEST_F(CommandExchange, CommandsGoOutAsTheirExactWireBytes) {
  EXPECT_FALSE(rig.client->get_device_info(0.0).value());
  EXPECT_FALSE(rig.client->get_device_config(0.0).value());
  EXPECT_FALSE(rig.client->get_calibration(0.0).value());
  EXPECT_FALSE(rig.client->cancel(0.0).value());
  ASSERT_TRUE(rig.client->reboot());
  EXPECT_FALSE(rig.client->set_device_config("abc", 100, core::DeviceProtocol::USB, 0.0).value());
  rig.settle();
  const core::Bytes expected = concat({
      {0x6B, 0xB6, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0xDC, 0x78},
      {0x6B, 0xB6, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0xA1, 0x74},
      {0x6B, 0xB6, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0xAF, 0x5D},
      {0x6B, 0xB6, 0xFF, 0x00, 0x00, 0x00, 0x00, 0x00, 0xDD, 0x81},
      {0x6B, 0xB6, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00, 0x5B, 0x6C},
      {0x6B, 0xB6, 0x03, 0x00, 0x23, 0x00, 0x00, 0x00, 0x61, 0x62, 0x63},
      core::Bytes(29, 0x00),
      {0x64, 0x00, 0x01, 0x4B, 0x15},
  });
  EXPECT_EQ(rig.take_written(), expected);
}

// Each response is injected before its request; the reader keeps it until the operation with the
// matching identifier claims it.
TEST_F(CommandExchange, EachOperationReturnsItsDecodedAnswer) {
  rig.handle->inject_response(1, device_info_payload(0x1122334455667788ull, "2.0.1"));
  auto info = rig.client->get_device_info(2.0);
  ASSERT_TRUE(info && *info);
  EXPECT_EQ((*info)->id, 0x1122334455667788ull);
  EXPECT_EQ((*info)->firmware_version, "2.0.1");

  rig.handle->inject_response(8, calibration_payload(0.0f));
  auto calibration = rig.client->get_calibration(2.0);
  ASSERT_TRUE(calibration && *calibration);
  // calibration_payload writes 36 floats counting up from its argument. With 0.0 they run 0 to 35,
  // so element 8 of magnetometer_scale_matrix being 35 places it at the last float.
  EXPECT_EQ((*calibration)->magnetometer_scale_matrix[8], 35.0f);

  // An acknowledgement byte of 1 decodes as true and 0 as false.
  rig.handle->inject_response(6, ack_payload(true));
  EXPECT_TRUE(rig.client->set_magnetometer_calibration({}, {}, 2.0).value());
  rig.handle->inject_response(7, ack_payload(false));
  EXPECT_FALSE(rig.client->set_imu_calibration({}, {}, {}, {}, 2.0).value());
  rig.handle->inject_response(255, ack_payload(true));
  EXPECT_TRUE(rig.client->cancel(2.0).value());
}

// With no answer, each operation waits its whole 0.1 s and succeeds with false or absent; the
// time-out is not a failure.
TEST_F(CommandExchange, ASilentDeviceMeansFalseOrAbsentAfterTheTimeout) {
  auto start = WallClock::now();
  EXPECT_FALSE(rig.client->set_device_config("x", 10, core::DeviceProtocol::SPI, 0.1).value());
  EXPECT_GE(seconds_since(start), 0.099);
  start = WallClock::now();
  EXPECT_FALSE(rig.client->get_device_info(0.1).value().has_value());
  EXPECT_GE(seconds_since(start), 0.099);
  EXPECT_TRUE(rig.client->ensure_ok()) << "a time-out is not a failure";
}

// Answers "stop" at its first question: the wait ends after one slice.
class StopAtOnce final : public Interrupt {
 public:
  // Requests a stop on every check.
  bool requested() noexcept override { return true; }
};

// The scope makes the 60 s wait end with Interrupted after one slice, but the command is already
// queued and gets written. Its answer, arriving later, stays queued and is claimed by the next
// device-info request.
TEST_F(CommandExchange, AnInterruptedRequestLeavesItsCommandWrittenAndKeepsItsLateAnswer) {
  StopAtOnce interrupt;
  {
    InterruptScope scope(interrupt);
    auto info = rig.client->get_device_info(60.0);
    ASSERT_FALSE(info);
    EXPECT_EQ(info.error().kind, ClientError::Kind::Interrupted);
  }
  rig.settle();
  EXPECT_EQ(rig.take_written(), command_bytes(1));
  rig.handle->inject_response(1, device_info_payload(5));  // the interrupted command's answer
  auto info = rig.client->get_device_info(2.0);
  ASSERT_TRUE(info && *info);
  EXPECT_EQ((*info)->id, 5u);
  EXPECT_TRUE(rig.client->ensure_ok()) << "an interruption is no failure of the link";
}

// The first request times out and its answer arrives later. The second request claims that stored
// answer without waiting, and its own answer stays queued for the third.
TEST_F(CommandExchange, ALateResponseIsClaimedByTheNextOperationOfItsKind) {
  EXPECT_FALSE(rig.client->get_device_info(0.05).value().has_value());
  rig.handle->inject_response(1, device_info_payload(1));  // the answer to the first command
  rig.settle();

  const auto start = WallClock::now();
  auto second = rig.client->get_device_info(5.0);
  EXPECT_LT(seconds_since(start), 1.0) << "the late answer needs no waiting";
  ASSERT_TRUE(second && *second);
  EXPECT_EQ((*second)->id, 1u);

  rig.handle->inject_response(1, device_info_payload(2));  // the answer to the second command
  auto third = rig.client->get_device_info(2.0);
  ASSERT_TRUE(third && *third);
  EXPECT_EQ((*third)->id, 2u) << "the second command's own answer stayed queued for this one";
}

// Answers to identifiers 7 and 4 arrive unrequested, and get_calibration must pass over them. The
// one for 7 is still there for a zero-wait set_imu_calibration, and a second such call finds
// nothing.
TEST_F(CommandExchange, UnrelatedResponsesWaitForTheirOwnOperation) {
  rig.handle->inject_response(7, ack_payload(true));
  rig.handle->inject_response(4, {});  // the reply to reboot, which nobody claims
  rig.settle();
  rig.handle->inject_response(8, calibration_payload(100.0f));
  auto calibration = rig.client->get_calibration(2.0);
  ASSERT_TRUE(calibration && *calibration);
  // With calibration_payload(100.0f) the first float is 100, so imu_accelerometer_offsets[0] comes
  // from the payload's first value.
  EXPECT_EQ((*calibration)->imu_accelerometer_offsets[0], 100.0f);
  EXPECT_TRUE(rig.client->set_imu_calibration({}, {}, {}, {}, 0.0).value())
      << "the acknowledgement that arrived during the wait was kept";
  EXPECT_FALSE(rig.client->set_imu_calibration({}, {}, {}, {}, 0.0).value());
}

// settle ensures the answer has been delivered before the zero-wait call, so it is found without
// waiting. The next call finds none and returns well under 0.05 s.
TEST_F(CommandExchange, ZeroTimeoutFindsOnlyAnAlreadyDeliveredResponse) {
  rig.handle->inject_response(2, concat({core::Bytes(32, 0x41), {0xE8, 0x03, 0x04}}));
  rig.settle();
  auto config = rig.client->get_device_config(0.0);
  ASSERT_TRUE(config && *config);
  EXPECT_EQ((*config)->frequency, 1000);
  EXPECT_EQ((*config)->protocol, core::DeviceProtocol::SPI);

  const auto start = WallClock::now();
  EXPECT_FALSE(rig.client->get_device_config(0.0).value().has_value());
  EXPECT_LT(seconds_since(start), 0.05);
}

// Each rejected time-out must leave nothing written, as settle followed by an empty take_written
// shows. 1e20 s falls under the same too-big text as NaN.
TEST_F(CommandExchange, InvalidTimeoutsFailBeforeAnythingIsSent) {
  EXPECT_EQ(error_text(rig.client->get_device_info(-1.0)),
            "cannot convert float seconds to Duration: value is negative");
  EXPECT_EQ(error_text(rig.client->cancel(std::nan(""))),
            "cannot convert float seconds to Duration: value is either too big or NaN");
  EXPECT_EQ(error_text(rig.client->get_calibration(1e20)),
            "cannot convert float seconds to Duration: value is either too big or NaN");
  EXPECT_EQ(rig.client->get_device_info(-1.0).error().kind, ClientError::Kind::InvalidTimeout);
  rig.settle();
  EXPECT_TRUE(rig.take_written().empty());
}

TEST_F(CommandExchange, AnUnrepresentableDeadlineFailsAfterTheCommandIsQueued) {
  // 1.8e19 s converts to a wait, but the deadline is not representable, so the call fails with
  // TimeoutOverflow. The device still receives identifier 1, showing the command was queued first.
  auto info = rig.client->get_device_info(1.8e19);
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error().kind, ClientError::Kind::TimeoutOverflow);
  EXPECT_EQ(info.error().message, "overflow when adding duration to instant");
  EXPECT_EQ(rig.handle->wait_for_command_identifier(2.0).value(), 1);
}

// Of 300 unsolicited answers with ids 0 to 299, a limit of 256 drops ids 0 to 43. Ids 44 to 299
// are claimed in arrival order, then nothing remains.
TEST_F(CommandExchange, UnclaimedResponsesAreKeptUpToALimitTheOldestDroppedFirst) {
  // A flood of unsolicited answers: only the newest 256 wait for an operation.
  Bytes flood;
  for (std::uint64_t id = 0; id < 300; ++id) {
    flood = concat({flood, response_frame(1, device_info_payload(id))});
  }
  rig.handle->inject_bytes(flood);
  rig.settle();
  for (std::uint64_t id = 44; id < 300; ++id) {
    auto info = rig.client->get_device_info(0.0);
    ASSERT_TRUE(info && info->has_value());
    EXPECT_EQ((*info)->id, id);
  }
  EXPECT_FALSE(rig.client->get_device_info(0.0).value().has_value());
}

// reboot returns as soon as the command is queued; the frame with identifier 4 reaches the device
// afterwards.
TEST_F(CommandExchange, RebootReturnsOnceQueued) {
  ASSERT_TRUE(rig.client->reboot());
  EXPECT_EQ(rig.handle->wait_for_command_identifier(2.0).value(), 4);
}

// read_failure is set before start, with no reader yet to wake. The first operation reports the
// queued EIO failure. The second sees the command channel closed. Neither writes anything.
TEST(CommandExchangeFailures, AQueuedBackgroundFailureIsReportedAndNothingIsSent) {
  auto control = std::make_shared<ScriptedLinkControl>();
  auto client = DeviceClient::from_link(std::make_unique<ScriptedLink>(control));
  control->read_failure = system_link_error(EIO);
  ASSERT_TRUE(client->start());
  ASSERT_TRUE(eventually([&] { return !client->is_running(); }));
  auto first = client->set_device_config("n", 1, core::DeviceProtocol::UART, 1.0);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().kind, ClientError::Kind::LinkFailed);
  EXPECT_EQ(first.error().os_errno, EIO);
  EXPECT_EQ(first.error().message, "Input/output error (os error 5)");
  auto second = client->set_device_config("n", 1, core::DeviceProtocol::UART, 1.0);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind, ClientError::Kind::CommandChannelClosed);
  ASSERT_TRUE(client->stop());
  std::lock_guard lock(control->mutex);
  EXPECT_TRUE(control->written.empty());
}

// The acknowledgement for cancel is delivered first. Neither a device-info request that finds
// nothing nor one refused for its negative time-out removes it, so a zero-wait cancel still claims
// true.
TEST(CommandExchangeFailures, ResponsesReceivedBeforeAFailureStayPending) {
  MockRig rig;
  ASSERT_TRUE(rig.client->start());
  rig.handle->inject_response(255, ack_payload(true));
  rig.settle();
  EXPECT_FALSE(rig.client->get_device_info(0.0).value().has_value());  // drains the ack
  EXPECT_FALSE(rig.client->get_device_info(-1.0));
  EXPECT_TRUE(rig.client->cancel(0.0).value());
  ASSERT_TRUE(rig.client->stop());
}

}  // namespace
}  // namespace tyrn::client
