// The mock link and the handle that plays the device.
#include "client/mock_serial.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <thread>

#include "client_test_support.h"

namespace tyrn::client {
namespace {

using namespace testing;

// Puts bytes on the link as if the client had written them.
void client_writes(MockLinkState& state, const core::Bytes& bytes) {
  // The handle reads from_client on its own side, so the append happens under the same mutex it
  // takes.
  std::lock_guard lock(state.from_client_mutex);
  state.from_client.insert(state.from_client.end(), bytes.begin(), bytes.end());
}

// Builds the full wire bytes of a command-header frame, with an empty payload unless one is given.
core::Bytes command(std::uint16_t identifier, core::Bytes payload = {}) {
  return core::FramedPacket::make(core::HEADER_COMMAND, identifier, std::move(payload)).to_bytes();
}

TEST(MockDeviceHandle, APartialFrameWaitsForItsRest) {
  MockRig rig;
  // A 96-byte payload makes the frame far longer than the 6 bytes written first, so the handle
  // cannot yet parse it.
  const auto frame = command(7, core::Bytes(96, 0));
  client_writes(*rig.state, core::Bytes(frame.begin(), frame.begin() + 6));
  const auto start = WallClock::now();
  // With only the frame's head buffered, the wait gives an empty result, but only after spending
  // roughly its full 0.05 s timeout.
  EXPECT_FALSE(rig.handle->wait_for_command_identifier(0.05).value().has_value());
  EXPECT_GE(seconds_since(start), 0.049);
  client_writes(*rig.state, core::Bytes(frame.begin() + 6, frame.end()));
  // Once the rest arrives, the whole frame is buffered, so even a zero timeout yields identifier
  // 7.
  EXPECT_EQ(rig.handle->wait_for_command_identifier(0.0).value(), 7);
}

TEST(MockDeviceHandle, BackToBackFramesComeOutInOrderWithoutWaiting) {
  MockRig rig;
  // All three frames arrive in one write; each call takes the next complete frame from the buffer,
  // in order 1, 8, 255.
  client_writes(*rig.state, concat({command(1), command(8), command(255)}));
  const auto start = WallClock::now();
  EXPECT_EQ(rig.handle->wait_for_command_identifier(0.0).value(), 1);
  EXPECT_EQ(rig.handle->wait_for_command_identifier(0.0).value(), 8);
  EXPECT_EQ(rig.handle->wait_for_command_identifier(0.0).value(), 255);
  EXPECT_LT(seconds_since(start), 0.05);
  // With the buffer drained, a zero-timeout wait returns an empty optional rather than an error.
  EXPECT_FALSE(rig.handle->wait_for_command_identifier(0.0).value().has_value());
}

TEST(MockDeviceHandle, AcceptsEveryKnownHeader) {
  MockRig rig;
  // Mock and data headers are parsed like command headers, and their identifiers come out the same
  // way.
  client_writes(*rig.state, core::FramedPacket::make(core::HEADER_MOCK, 72, {1}).to_bytes());
  client_writes(*rig.state, core::FramedPacket::make(core::HEADER_DATA, 3, {}).to_bytes());
  EXPECT_EQ(rig.handle->wait_for_command_identifier(0.0).value(), 72);
  EXPECT_EQ(rig.handle->wait_for_command_identifier(0.0).value(), 3);
}

TEST(MockDeviceHandle, ABrokenFrameFailsEveryCallTheSameWay) {
  MockRig rig;
  auto frame = command(1);
  // The two little-endian bytes at offset 8 are overwritten with 0x1234, so the check reports the
  // saved value as expected and 0x1234 (4660) as got.
  const std::uint16_t good = core::read_u16_le(core::ByteView(frame).subspan(8));
  frame[8] = 0x34;
  frame[9] = 0x12;
  client_writes(*rig.state, frame);
  const std::string expected =
      "BadCrc { expected: " + std::to_string(good) + ", got: " + std::to_string(0x1234) + " }";
  // Both calls fail with identical kind and text, so the broken frame stays in the buffer instead
  // of being skipped.
  for (int call = 0; call < 2; ++call) {
    auto result = rig.handle->wait_for_command_identifier(0.0);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, ClientError::Kind::FrameInvalid);
    EXPECT_EQ(result.error().message, expected);
  }

  MockRig other;
  // The leading little-endian u16 here is 0x1234, which matches no header, giving
  // UnknownIdentifier(4660).
  core::Bytes unknown{0x34, 0x12, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
  client_writes(*other.state, unknown);
  EXPECT_EQ(error_text(other.handle->wait_for_command_identifier(0.0)), "UnknownIdentifier(4660)");
}

TEST(MockDeviceHandle, InvalidTimeoutsFailWithTheirTexts) {
  MockRig rig;
  EXPECT_EQ(error_text(rig.handle->wait_for_command_identifier(-0.1)),
            "cannot convert float seconds to Duration: value is negative");
  EXPECT_EQ(error_text(rig.handle->wait_for_command_identifier(std::nan(""))),
            "cannot convert float seconds to Duration: value is either too big or NaN");
  // 1.8e19 seconds converts to a duration, but adding it to the current instant overflows.
  EXPECT_EQ(error_text(rig.handle->wait_for_command_identifier(1.8e19)),
            "overflow when adding duration to instant");
  // The same kinds of bad value given as the client timeout make mock creation fail with
  // InvalidTimeout instead.
  for (double bad : {-1.0, std::nan(""), 1e300}) {
    auto mock = new_mock(client_timeout(bad));
    ASSERT_FALSE(mock);
    EXPECT_EQ(mock.error().kind, ClientError::Kind::InvalidTimeout);
  }
}

TEST(MockDeviceHandle, InjectedResponsesAreFramedAsTheDeviceWouldFrameThem) {
  MockRig rig;
  const std::array<std::uint8_t, 3> payload{9, 8, 7};
  // The handle wraps the payload in a response frame under identifier 0xBEEF and queues it toward
  // the client; the lock below guards that queue while it is read.
  rig.handle->inject_response(0xBEEF, payload);
  std::lock_guard lock(rig.state->to_client_mutex);
  EXPECT_EQ(core::Bytes(rig.state->to_client.begin(), rig.state->to_client.end()),
            response_frame(0xBEEF, {9, 8, 7}));
}

TEST(MockDeviceHandle, SeesTheCommandOfAClientOperation) {
  auto mock = new_mock(client_timeout(0.02));
  ASSERT_TRUE(mock);
  ASSERT_TRUE(mock->client->start());
  // No response is injected, so a zero-timeout device-info query returns empty, yet its command
  // has already gone out.
  EXPECT_FALSE(mock->client->get_device_info(0.0).value().has_value());
  EXPECT_EQ(mock->handle->wait_for_command_identifier(1.0).value(), 1);
  ASSERT_TRUE(mock->client->stop());
}

TEST(MockSerialPort, AReadWaitsForInjectedBytesOrAWakeUp) {
  auto state = std::make_shared<MockLinkState>();
  MockSerialPort port(state);
  MockDeviceHandle handle(state);
  std::array<std::uint8_t, 2> buffer{};

  // A wake-up that comes before the read ends it at once, with nothing read; two
  // wake-ups in a row count as one.
  port.wakeup()->wake();
  port.wakeup()->wake();
  EXPECT_EQ(port.read(buffer).value(), 0u);

  // A read blocked on an empty link returns once bytes are injected.
  std::optional<std::expected<std::size_t, LinkError>> blocked;
  // The two-byte buffer takes only bytes 1 and 2; byte 3 stays queued and the next read returns it
  // without blocking.
  std::thread reader([&] { blocked = port.read(buffer); });
  handle.inject_bytes(core::Bytes{1, 2, 3});
  reader.join();
  EXPECT_EQ(blocked->value(), 2u);
  EXPECT_EQ(buffer, (std::array<std::uint8_t, 2>{1, 2}));
  EXPECT_EQ(port.read(buffer).value(), 1u);
  EXPECT_EQ(buffer[0], 3);

  // And once the link is woken, with nothing read.
  std::thread woken_reader([&] { blocked = port.read(buffer); });
  // Whether this wake lands before or during the blocked read, the read ends with 0 bytes, as the
  // first section showed.
  port.wakeup()->wake();
  woken_reader.join();
  EXPECT_EQ(blocked->value(), 0u);
}

TEST(MockSerialPort, WritesFlushAndDtrAlwaysSucceed) {
  auto state = std::make_shared<MockLinkState>();
  MockSerialPort port(state);
  const core::Bytes bytes{1, 2, 3};
  EXPECT_TRUE(port.write_all(bytes));
  EXPECT_TRUE(port.flush());
  EXPECT_TRUE(port.set_data_terminal_ready(true));
  // Written bytes land in from_client, where the device handle would read them.
  EXPECT_EQ(state->from_client.size(), 3u);
}

}  // namespace
}  // namespace tyrn::client
