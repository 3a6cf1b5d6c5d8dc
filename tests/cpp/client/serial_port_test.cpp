// The serial port link on a real pseudo-terminal, with the device played by the test.
#include "client/serial_port.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <thread>

#include "client/device_client.h"
#include "client_test_support.h"
#include "fake_system_calls.h"
#include "pty_peer.h"

namespace tyrn::client {
namespace {

using namespace testing;

core::Bytes command(std::uint16_t identifier) {
  return core::FramedPacket::make(core::HEADER_COMMAND, identifier, {}).to_bytes();
}

TEST(SerialPortOpen, AMissingPathIsPortNotFoundWithThePathAsPassed) {
  const std::string path = "/dev/../dev/tyrn-no-such-port";
  const int fds = open_fd_count();
  auto client = DeviceClient::open(path, 2'000'000, client_timeout(0.1));
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().kind, ClientError::Kind::PortNotFound);
  EXPECT_EQ(client.error().message,
            "Serial port '/dev/../dev/tyrn-no-such-port' not found. Check the port name (e.g. "
            "COM8, /dev/ttyACM0).");
  EXPECT_EQ(open_fd_count(), fds);
}

TEST(SerialPortOpen, OtherOpeningFailuresCarryTheSystemsTextAndLeaveNothingOpen) {
  const int fds = open_fd_count();
  auto not_a_terminal = DeviceClient::open("/dev/null", 115'200, client_timeout(0.1));
  ASSERT_FALSE(not_a_terminal);
  EXPECT_EQ(not_a_terminal.error().kind, ClientError::Kind::PortOpenFailed);
  EXPECT_EQ(not_a_terminal.error().message,
            "Failed to open serial port '/dev/null': Inappropriate ioctl for device");
  EXPECT_EQ(open_fd_count(), fds);

  auto embedded_nul =
      DeviceClient::open(std::string("/dev/tty\0S0", 11), 115'200, client_timeout(0.1));
  ASSERT_FALSE(embedded_nul);
  EXPECT_EQ(embedded_nul.error().kind, ClientError::Kind::PortOpenFailed);
  EXPECT_TRUE(embedded_nul.error().message.ends_with(": Invalid argument"));
}

// One conversion, two results: the link's bound never fails, the blocking read's wait keeps
// the failure for the read to report.
TEST(ClientTimeoutConversion, TheLinkGetsWholeMillisecondsAndTheWaitKeepsItsFailure) {
  struct Case {
    double seconds;
    std::uint64_t link_millis;
    bool wait_is_duration;
  };
  const Case cases[] = {
      {0.1, 100, true},
      {0.0005, 0, true},
      {1.9999, 1999, true},
      {-1.0, 0, false},
      {std::nan(""), 0, false},
      {1e300, std::numeric_limits<std::uint64_t>::max(), false},
      {1.8e19, std::numeric_limits<std::uint64_t>::max(), true},
  };
  for (const auto& c : cases) {
    const auto timeout = client_timeout(c.seconds);
    const Duration expected = Duration::from_millis(c.link_millis);
    EXPECT_EQ(timeout.link.seconds, expected.seconds) << c.seconds;
    EXPECT_EQ(timeout.link.nanos, expected.nanos) << c.seconds;
    EXPECT_EQ(timeout.wait.has_value(), c.wait_is_duration) << c.seconds;
    if (!c.wait_is_duration)
      EXPECT_EQ(timeout.wait.error().kind, ClientError::Kind::InvalidTimeout);
  }
}

TEST(SerialPortOpen, APseudoTerminalWithoutModemLinesOpensAfterTheSettlePause) {
  PtyPeer peer;
  ASSERT_TRUE(peer.ok());
  const auto start = WallClock::now();
  auto client = DeviceClient::open(peer.path(), 2'000'000, client_timeout(0.05));
  ASSERT_TRUE(client) << client.error().message;
  EXPECT_GE(seconds_since(start), 0.049);
  EXPECT_FALSE((*client)->is_running()) << "opening does not start the client";
}

TEST(SerialPortOpen, ASecondOpenIsRefusedUntilTheFirstReleasesThePort) {
  PtyPeer peer;
  ASSERT_TRUE(peer.ok());
  auto first = DeviceClient::open(peer.path(), 921'600, client_timeout(0.05));
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(exclusive_mode(peer.path()), 1);

  const int fds = open_fd_count();
  auto second = DeviceClient::open(peer.path(), 921'600, client_timeout(0.05));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind, ClientError::Kind::PortOpenFailed);
  EXPECT_EQ(second.error().message, "Failed to open serial port '" + peer.path() +
                                        "': Unable to acquire exclusive lock on serial port");
  EXPECT_EQ(open_fd_count(), fds);
  EXPECT_EQ(exclusive_mode(peer.path()), 1) << "the failed open left the first one's mode alone";

  ASSERT_TRUE((*first)->start());
  first->reset();  // destroying a started client stops it and releases the port
  EXPECT_EQ(exclusive_mode(peer.path()), 0);
  auto third = DeviceClient::open(peer.path(), 921'600, client_timeout(0.05));
  EXPECT_TRUE(third) << third.error().message;
}

TEST(SerialPortOpen, OnlyAMissingModemLineIsForgivenWhenAssertingDtr) {
  // A pseudo-terminal has no modem lines (ENOTTY); once its device side is gone, the
  // same request fails with EIO, which is a real failure.
  int master = -1;
  int slave = -1;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  Fd master_fd(master);
  Fd slave_fd(slave);
  EXPECT_TRUE(assert_data_terminal_ready(slave_fd.get(), "/dev/pts/x"));
  Fd null_fd(::open("/dev/null", O_RDWR));
  EXPECT_TRUE(assert_data_terminal_ready(null_fd.get(), "/dev/null"));

  master_fd.reset();
  auto hung_up = assert_data_terminal_ready(slave_fd.get(), "/dev/pts/x");
  ASSERT_FALSE(hung_up);
  EXPECT_EQ(hung_up.error().kind, ClientError::Kind::ClientInitFailed);
  EXPECT_EQ(hung_up.error().message,
            "Failed to initialize TYRN client for '/dev/pts/x': Input/output error");
}

class SerialClient : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(peer.ok());
    auto opened = DeviceClient::open(peer.path(), 2'000'000, client_timeout(0.05));
    ASSERT_TRUE(opened) << opened.error().message;
    client = std::move(*opened);
    ASSERT_TRUE(client->start());
  }

  PtyPeer peer;  // outlives the client
  std::unique_ptr<DeviceClient> client;
};

TEST_F(SerialClient, CommandsReachTheWireAsTheirExactBytes) {
  EXPECT_FALSE(client->get_device_info(0.0).value().has_value());
  EXPECT_EQ(peer.read(10),
            (core::Bytes{0x6B, 0xB6, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0xDC, 0x78}));
  EXPECT_FALSE(client->set_device_config("abc", 100, core::DeviceProtocol::USB, 0.0).value());
  EXPECT_EQ(peer.read(45),
            concat({{0x6B, 0xB6, 0x03, 0x00, 0x23, 0x00, 0x00, 0x00, 0x61, 0x62, 0x63},
                    core::Bytes(29, 0x00),
                    {0x64, 0x00, 0x01, 0x4B, 0x15}}));
  ASSERT_TRUE(client->reboot());
  EXPECT_EQ(peer.read(10), command(4));
}

TEST(SerialClientReads, SplitFramesAmongGarbageAreDecoded) {
  // Counts what the client reads off its port, so that each part below is known to have
  // been read before the next one is sent: the frames really are split across reads.
  FakeSystemCalls calls;
  PtyPeer peer;
  ASSERT_TRUE(peer.ok());
  std::atomic<int> port_fd{-1};
  std::atomic<std::size_t> port_bytes{0};
  calls.open = [&](const char* path, int flags) {
    const int fd = FakeSystemCalls::real().open(path, flags);
    if (path == peer.path()) port_fd = fd;
    return fd;
  };
  calls.read = [&](int fd, void* buffer, std::size_t size) {
    const ssize_t count = FakeSystemCalls::real().read(fd, buffer, size);
    if (fd == port_fd && count > 0) port_bytes += static_cast<std::size_t>(count);
    return count;
  };
  auto opened = DeviceClient::open(peer.path(), 2'000'000, client_timeout(0.05));
  ASSERT_TRUE(opened) << opened.error().message;
  auto& client = *opened;
  ASSERT_TRUE(client->start());

  const auto first = data_frame(1.0);
  const auto answer = response_frame(1, device_info_payload(77, "9.9"));
  const core::Bytes parts[] = {
      concat({{0x00, 0x13, 0xA5}, core::Bytes(first.begin(), first.begin() + 30)}),
      concat({core::Bytes(first.begin() + 30, first.end()),
              {0x5A, 0x00},
              core::Bytes(answer.begin(), answer.begin() + 5)}),
      concat({core::Bytes(answer.begin() + 5, answer.end()), data_frame(2.0), {0x5A}}),
  };
  std::size_t sent = 0;
  for (const auto& part : parts) {
    ASSERT_TRUE(eventually([&] { return port_bytes == sent; }));
    ASSERT_TRUE(peer.write(part));
    sent += part.size();
  }

  auto info = client->get_device_info(2.0);
  ASSERT_TRUE(info && *info);
  EXPECT_EQ((*info)->id, 77u);
  EXPECT_EQ((*info)->firmware_version, "9.9");
  std::vector<double> seen;
  while (seen.size() < 2) {
    auto packets = client->get_data_packets(true, 2.0);
    ASSERT_TRUE(packets);
    for (const auto& packet : *packets) seen.push_back(packet.timestamp_seconds);
  }
  EXPECT_EQ(seen, (std::vector<double>{1.0, 2.0}));
}

TEST_F(SerialClient, ADeviceHangUpEndsTheReaderAndStopGetsTheLinkBack) {
  ASSERT_TRUE(peer.write(data_frame(1.0)));
  ASSERT_TRUE(client->get_data_packets(true, 2.0));
  peer.hang_up();

  ASSERT_TRUE(eventually([&] { return !client->is_running(); }));
  auto reported = client->ensure_ok();
  ASSERT_FALSE(reported);
  EXPECT_EQ(reported.error().message, "Serial port disconnected");
  EXPECT_TRUE(client->ensure_ok()) << "reported once";
  EXPECT_EQ(error_text(client->get_device_info(0.1)), "Command channel closed");

  ASSERT_TRUE(client->stop());
  // The link came back: a new run starts on it and meets the same hang-up.
  ASSERT_TRUE(client->start());
  ASSERT_TRUE(eventually([&] { return !client->is_running(); }));
  EXPECT_EQ(error_text(client->ensure_ok()), "Serial port disconnected");
  ASSERT_TRUE(client->stop());

  const int fds = open_fd_count();
  client.reset();
  EXPECT_EQ(open_fd_count(), fds - 2) << "destroying the client closed the port and its wake-up";
}

TEST_F(SerialClient, ADeviceThatStopsReadingCannotHoldTheReaderPastItsTimeout) {
  // Far more than the terminal buffers hold: a write must give up after the time-out.
  // Queueing stops early when the reader has already given up: the next command then
  // reports the reader's failure.
  std::string failure;
  for (int i = 0; i < 200'000 && failure.empty(); ++i) {
    if (auto queued = client->reboot(); !queued) failure = queued.error().message;
  }
  // A command can also race the reader's end and find the channel closed before the
  // failure text is queued; the text then waits for the next check.
  if (failure.empty() || failure == "Command channel closed") {
    ASSERT_TRUE(eventually([&] { return !client->is_running(); }, std::chrono::seconds(10)));
    failure = error_text(client->ensure_ok());
  }
  EXPECT_EQ(failure, "Operation timed out");
  EXPECT_TRUE(eventually([&] { return !client->is_running(); }));
  const auto start = WallClock::now();
  ASSERT_TRUE(client->stop());
  EXPECT_LT(seconds_since(start), 1.0);
}

TEST(SerialClientWaits, StopAndCommandsDoNotWaitForTheClientsTimeout) {
  PtyPeer peer;
  ASSERT_TRUE(peer.ok());
  // A time-out of years: a reader that waited on it would never see the command or the stop.
  auto opened = DeviceClient::open(peer.path(), 2'000'000, client_timeout(1e9));
  ASSERT_TRUE(opened) << opened.error().message;
  auto& client = **opened;
  ASSERT_TRUE(client.start());
  EXPECT_FALSE(client.get_device_info(0.0).value().has_value());
  EXPECT_EQ(peer.read(10), command(1));
  ASSERT_TRUE(client.stop());
  EXPECT_TRUE(client.ensure_ok());
}

TEST_F(SerialClient, AHangUpDuringAnExchangeFailsItAtOnce) {
  std::thread device([&] {
    peer.read(10);  // the get-device-info command
    peer.hang_up();
  });
  auto info = client->get_device_info(86'400.0);
  device.join();
  EXPECT_EQ(error_text(info), "Serial port disconnected");
}

}  // namespace
}  // namespace tyrn::client
