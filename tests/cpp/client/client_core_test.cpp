// Lifecycle, telemetry read-out and background failure reports of the client, over the
// mock link and a scripted link.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "client/device_client.h"
#include "client/mock_serial.h"
#include "client_test_support.h"

namespace tyrn::client {
namespace {

using namespace testing;

// Identifiers of the two commands these tests issue; the device handle reports them back in the
// order the client wrote them.
constexpr std::uint16_t kGetDeviceInfo = 1;
constexpr std::uint16_t kReboot = 4;

// Reduces packets to their timestamps, which the support helpers set per frame, so order, loss and
// duplicates all show up in one vector comparison.
std::vector<double> timestamps(const std::vector<core::TYRNDataPacket>& packets) {
  std::vector<double> out;
  for (const auto& packet : packets) out.push_back(packet.timestamp_seconds);
  return out;
}

// With no reader running, a non-blocking read succeeds with nothing. A blocking read waits out its
// full 0.05 s and then fails with ChannelTimeout. The 0.049 s lower bound shows the wait really
// happened rather than returning at once.
TEST(ClientLifecycle, BeforeStartNoPacketsAndABlockingReadTimesOut) {
  MockRig rig;
  auto packets = rig.client->get_data_packets(false, 0.05);
  ASSERT_TRUE(packets);
  EXPECT_TRUE(packets->empty());

  const auto start = WallClock::now();
  auto blocked = rig.client->get_data_packets(true, 0.05);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().kind, ClientError::Kind::ChannelTimeout);
  EXPECT_EQ(blocked.error().message, "timed out waiting on channel");
  EXPECT_GE(seconds_since(start), 0.049);
}

// Only a blocking read turns its seconds into a wait, so only it rejects negative and NaN values
// with the InvalidTimeout texts; the non-blocking call ignores the value.
TEST(ClientLifecycle, BlockingReadRejectsInvalidTimeouts) {
  MockRig rig;
  EXPECT_EQ(error_text(rig.client->get_data_packets(true, -0.5)),
            "cannot convert float seconds to Duration: value is negative");
  EXPECT_EQ(error_text(rig.client->get_data_packets(true, std::nan(""))),
            "cannot convert float seconds to Duration: value is either too big or NaN");
  EXPECT_TRUE(rig.client->get_data_packets(false, std::nan("")))
      << "only a blocking read refuses it";
}

// thread_count counts the reader thread. A second start must not spawn another reader, and stop
// must join it so the count returns to the baseline. A repeated stop still succeeds and leaves no
// failure behind for ensure_ok.
TEST(ClientLifecycle, StartTwiceRunsOneReaderAndStopTwiceIsHarmless) {
  MockRig rig;
  const int before = thread_count();
  EXPECT_FALSE(rig.client->is_running());
  ASSERT_TRUE(rig.client->start());
  ASSERT_TRUE(rig.client->start());
  EXPECT_TRUE(rig.client->is_running());
  EXPECT_EQ(thread_count(), before + 1);
  ASSERT_TRUE(rig.client->stop());
  ASSERT_TRUE(rig.client->stop());
  EXPECT_FALSE(rig.client->is_running());
  EXPECT_EQ(thread_count(), before);
  EXPECT_TRUE(rig.client->ensure_ok());
}

// Every round reuses the same mock link. The answer carries id 100 + round, so an answer left over
// from an earlier round would show as a wrong id. The device must see device-info before reboot,
// matching the order the calls queued them.
TEST(ClientLifecycle, RestartReusesTheLinkAndCommandsGoOutInOrder) {
  MockRig rig;
  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(rig.client->start());
    rig.handle->inject_response(1, device_info_payload(100 + round));
    auto info = rig.client->get_device_info(2.0);
    ASSERT_TRUE(info);
    ASSERT_TRUE(info->has_value()) << "round " << round;
    EXPECT_EQ((*info)->id, static_cast<std::uint64_t>(100 + round));
    ASSERT_TRUE(rig.client->reboot());
    EXPECT_EQ(rig.handle->wait_for_command_identifier(1.0).value(), kGetDeviceInfo);
    EXPECT_EQ(rig.handle->wait_for_command_identifier(1.0).value(), kReboot);
    ASSERT_TRUE(rig.client->stop());
  }
}

// While stopped, commands queue but nothing reaches the link, and a zero-wait request returns
// absent rather than failing. At start the queue drains in order: reboot, then device-info. A
// reboot queued after stop must still be written at the following start.
TEST(ClientLifecycle, CommandsQueuedWhileStoppedAreWrittenAtTheNextStart) {
  MockRig rig;
  ASSERT_TRUE(rig.client->reboot());
  // The zero wait still queues the device-info command, which is why it goes out second once the
  // client starts.
  EXPECT_FALSE(rig.client->get_device_info(0.0).value().has_value());
  EXPECT_FALSE(rig.handle->wait_for_command_identifier(0.05).value().has_value())
      << "nothing is written while stopped";

  ASSERT_TRUE(rig.client->start());
  EXPECT_EQ(rig.handle->wait_for_command_identifier(1.0).value(), kReboot);
  EXPECT_EQ(rig.handle->wait_for_command_identifier(1.0).value(), kGetDeviceInfo);

  ASSERT_TRUE(rig.client->stop());
  ASSERT_TRUE(rig.client->reboot());
  ASSERT_TRUE(rig.client->start());
  EXPECT_EQ(rig.handle->wait_for_command_identifier(1.0).value(), kReboot)
      << "the channel made by stop() carries commands to the next run";
  ASSERT_TRUE(rig.client->stop());
}

// Twenty rounds exercise queueing a command right before stop, which must still write it.
// take_written clears the link each round, so each comparison must see exactly one reboot frame.
TEST(ClientLifecycle, ACommandQueuedRightBeforeStopIsStillWritten) {
  MockRig rig;
  for (int round = 0; round < 20; ++round) {
    ASSERT_TRUE(rig.client->start());
    ASSERT_TRUE(rig.client->reboot());
    ASSERT_TRUE(rig.client->stop());
    EXPECT_EQ(rig.take_written(),
              core::FramedPacket::make(core::HEADER_COMMAND, kReboot, {}).to_bytes())
        << "round " << round;
  }
}

// exit_context must leave the client stopped, as stop does.
TEST(ClientLifecycle, ExitContextStopsTheClient) {
  MockRig rig;
  ASSERT_TRUE(rig.client->start());
  ASSERT_TRUE(rig.client->exit_context());
  EXPECT_FALSE(rig.client->is_running());
}

// Leaving the inner scope destroys the rig and its client without an explicit stop; the reader
// thread must be gone afterwards.
TEST(ClientLifecycle, DestroyingAStartedClientEndsItsReader) {
  const int before = thread_count();
  {
    MockRig rig;
    ASSERT_TRUE(rig.client->start());
    EXPECT_EQ(thread_count(), before + 1);
  }
  EXPECT_EQ(thread_count(), before);
}

// The frames are injected before start, so the reader may hand them out over one or several
// read-outs. The loop gathers until three are seen. The checks that follow show none is repeated
// and that a later frame still arrives through a blocking read.
TEST(Telemetry, PacketsComeOutOnceAndInArrivalOrder) {
  MockRig rig;
  rig.handle->inject_bytes(concat({data_frame(1.0), data_frame(2.0), data_frame(3.0)}));
  ASSERT_TRUE(rig.client->start());
  std::vector<double> seen;
  while (seen.size() < 3) {
    auto packets = rig.client->get_data_packets(true, 2.0);
    ASSERT_TRUE(packets);
    for (double t : timestamps(*packets)) seen.push_back(t);
  }
  EXPECT_EQ(seen, (std::vector<double>{1.0, 2.0, 3.0}));
  EXPECT_TRUE(rig.client->get_data_packets(false, 0.1)->empty());

  rig.handle->inject_bytes(data_frame(4.0));
  auto blocked = rig.client->get_data_packets(true, 2.0);
  ASSERT_TRUE(blocked);
  EXPECT_EQ(timestamps(*blocked), (std::vector<double>{4.0}));
  ASSERT_TRUE(rig.client->stop());
}

// settle consumes frame 1 as a packet before its markers, leaving only frame 2 to check after
// stop.
TEST(Telemetry, PacketsLeftQueuedSurviveStop) {
  MockRig rig;
  ASSERT_TRUE(rig.client->start());
  rig.handle->inject_bytes(data_frame(1.0));
  rig.settle();
  rig.handle->inject_bytes(data_frame(2.0));
  // A drained link means the reader has already taken frame 2's bytes, though not necessarily
  // delivered them yet.
  ASSERT_TRUE(eventually([&] { return rig.to_client_empty(); }));
  // The reader delivers a read's packets before it looks at `running` again.
  ASSERT_TRUE(rig.client->stop());
  EXPECT_EQ(timestamps(rig.client->get_data_packets(false, 0.1).value()),
            (std::vector<double>{2.0}));
}

// The Python layer holds the packets, builds its objects and only then releases them: a
// failure in between must give every packet again, in order, at the next read-out.
TEST(Telemetry, HeldPacketsComeFirstUntilReleased) {
  MockRig rig;
  ASSERT_TRUE(rig.client->start());
  rig.handle->inject_bytes(data_frame(1.0));
  rig.handle->inject_bytes(data_frame(2.0));
  // Each hold returns the packets still held plus any newly queued, without releasing them.
  // Repeated calls inside eventually therefore never lose a packet, and the hold after stop yields
  // 1, 2, 3.
  const auto hold = [&] {
    const auto& held = rig.client->hold_data_packets(false, duration_from_secs(0.1))->get();
    return timestamps(std::vector<core::TYRNDataPacket>(held.begin(), held.end()));
  };
  // Retried because the reader may not have delivered both frames yet; the size reaches 2 only
  // once both are held.
  ASSERT_TRUE(eventually([&] { return hold().size() == 2; }));
  rig.handle->inject_bytes(data_frame(3.0));
  ASSERT_TRUE(eventually([&] { return rig.to_client_empty(); }));
  ASSERT_TRUE(rig.client->stop());
  EXPECT_EQ(hold(), (std::vector<double>{1.0, 2.0, 3.0})) << "held ones first, then the queue";
  // Releasing drops the held packets, so the next read-out finds nothing.
  rig.client->release_data_packets();
  EXPECT_TRUE(rig.client->get_data_packets(false, 0.1)->empty());
}

// The blocking hold takes packet 1 before stop. The later blocking read-out returns it without
// spending its 5 s wait, and the 4 s bound would catch a full wait.
TEST(Telemetry, ABlockingReadOutReturnsHeldPacketsWithoutWaiting) {
  MockRig rig;
  ASSERT_TRUE(rig.client->start());
  rig.handle->inject_bytes(data_frame(1.0));
  ASSERT_TRUE(rig.client->hold_data_packets(true, duration_from_secs(2.0)));
  ASSERT_TRUE(rig.client->stop());
  const auto start = WallClock::now();
  EXPECT_EQ(timestamps(rig.client->get_data_packets(true, 5.0).value()),
            (std::vector<double>{1.0}));
  EXPECT_LT(seconds_since(start), 4.0);
  EXPECT_EQ(error_text(rig.client->get_data_packets(true, -1.0)),
            "cannot convert float seconds to Duration: value is negative")
      << "the time-out is checked all the same";
}

// Splitting the frame after its first 40 bytes makes the reader see a partial frame. It must keep
// those bytes and produce no packet until the rest arrives.
TEST(Telemetry, AFrameSplitAcrossReadsIsDeliveredWhole) {
  MockRig rig;
  ASSERT_TRUE(rig.client->start());
  const auto frame = data_frame(7.5);
  const auto middle = frame.begin() + 40;
  rig.handle->inject_bytes(core::Bytes(frame.begin(), middle));
  ASSERT_TRUE(eventually([&] { return rig.to_client_empty(); }));
  EXPECT_TRUE(rig.client->get_data_packets(false, 0.1)->empty());
  rig.handle->inject_bytes(core::Bytes(middle, frame.end()));
  EXPECT_EQ(timestamps(rig.client->get_data_packets(true, 2.0).value()),
            (std::vector<double>{7.5}));
  ASSERT_TRUE(rig.client->stop());
}

// Fatal link failures, over a link that fails on demand.
struct ScriptedRig {
  // Shared between the test and the link, so failures and scripted reads can change while the
  // reader runs.
  std::shared_ptr<ScriptedLinkControl> control = std::make_shared<ScriptedLinkControl>();
  std::unique_ptr<DeviceClient> client =
      DeviceClient::from_link(std::make_unique<ScriptedLink>(control));

  // Goes through update so the notification wakes a read already waiting in ScriptedLink::read.
  // Setting read_failure without notifying would leave that read blocked.
  void fail_reads(LinkError failure) {
    control->update([&] { control->read_failure = std::move(failure); });
  }
  // Read under the same mutex the link increments it under.
  int read_calls() {
    std::lock_guard lock(control->mutex);
    return control->read_calls;
  }
};

// ScriptedLink::read sets idle when it starts waiting with nothing ready. A count of one read
// therefore shows the reader sits blocked in its first read instead of polling. With nothing
// queued, stop must neither write nor flush.
TEST(ClientLifecycle, AnIdleStartedClientWaitsInOneReadAndKeepsRunningWithoutErrors) {
  ScriptedRig rig;
  ASSERT_TRUE(rig.client->start());
  // With nothing to read or write, the reader's first read is where it stays.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(rig.control->mutex);
    return rig.control->idle;
  }));
  EXPECT_EQ(rig.read_calls(), 1);
  EXPECT_TRUE(rig.client->is_running());
  EXPECT_TRUE(rig.client->ensure_ok());
  EXPECT_TRUE(rig.client->get_data_packets(false, 0.1)->empty());
  ASSERT_TRUE(rig.client->stop());
  std::lock_guard lock(rig.control->mutex);
  EXPECT_TRUE(rig.control->written.empty());
  EXPECT_EQ(rig.control->flushes, 0) << "nothing written, nothing flushed";
}

// An EIO read ends the reader and queues a LinkFailed error that keeps its errno. ensure_ok
// reports it once, then succeeds. With the reader gone, commands fail with the closed-channel
// text. After stop and clearing the failure, start reads the same link again and the reboot is
// written once.
TEST(BackgroundFailures, AFatalReadEndsTheReaderAndIsReportedOnce) {
  ScriptedRig rig;
  ASSERT_TRUE(rig.client->start());
  rig.fail_reads(system_link_error(EIO));
  ASSERT_TRUE(eventually([&] { return !rig.client->is_running(); }));

  auto reported = rig.client->ensure_ok();
  ASSERT_FALSE(reported);
  EXPECT_EQ(reported.error().kind, ClientError::Kind::LinkFailed);
  EXPECT_EQ(reported.error().message, "Input/output error (os error 5)");
  EXPECT_EQ(reported.error().os_errno, EIO);
  EXPECT_TRUE(rig.client->ensure_ok());

  auto command = rig.client->get_device_info(0.1);
  ASSERT_FALSE(command);
  EXPECT_EQ(command.error().message, "Command channel closed");
  EXPECT_EQ(error_text(rig.client->reboot()), "Command channel closed");

  ASSERT_TRUE(rig.client->stop());
  // Snapshot of the count, so a read by the restarted reader shows up as an increase.
  const int calls = rig.read_calls();
  {
    std::lock_guard lock(rig.control->mutex);
    // Changed without notifying, since after stop no read is waiting.
    rig.control->read_failure.reset();
  }
  ASSERT_TRUE(rig.client->start());
  EXPECT_TRUE(rig.client->is_running());
  EXPECT_TRUE(eventually([&] { return rig.read_calls() > calls; }))
      << "the same link is read again";
  ASSERT_TRUE(rig.client->reboot());
  ASSERT_TRUE(rig.client->stop());
  std::lock_guard lock(rig.control->mutex);
  EXPECT_EQ(rig.control->written,
            core::FramedPacket::make(core::HEADER_COMMAND, kReboot, {}).to_bytes());
}

// The failure is armed and reboot queued before start, so the reader's first write fails with
// EPIPE. The next read-out reports its text once; the read-out after it succeeds.
TEST(BackgroundFailures, AFatalWriteEndsTheReaderWithItsText) {
  ScriptedRig rig;
  {
    std::lock_guard lock(rig.control->mutex);
    rig.control->write_failure = system_link_error(EPIPE);
  }
  ASSERT_TRUE(rig.client->reboot());
  ASSERT_TRUE(rig.client->start());
  ASSERT_TRUE(eventually([&] { return !rig.client->is_running(); }));
  EXPECT_EQ(error_text(rig.client->get_data_packets(false, 0.1)), "Broken pipe (os error 32)");
  EXPECT_TRUE(rig.client->get_data_packets(false, 0.1));
  ASSERT_TRUE(rig.client->stop());
}

// The queued LinkFailed comes before any timeout check, and a non-blocking hold accepts the bad
// wait. Once released, the blocking hold has no failure left to report and refuses the wait with
// InvalidTimeout.
TEST(BackgroundFailures, AQueuedFailureComesBeforeABadWaitAndTheBadWaitOnlyBlocks) {
  ScriptedRig rig;
  ASSERT_TRUE(rig.client->start());
  rig.fail_reads(system_link_error(EIO));
  ASSERT_TRUE(eventually([&] { return !rig.client->is_running(); }));
  const auto bad_wait = client_timeout(-1.0).wait;
  auto first = rig.client->hold_data_packets(true, bad_wait);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().kind, ClientError::Kind::LinkFailed);
  EXPECT_TRUE(rig.client->hold_data_packets(false, bad_wait)) << "no wait, nothing to refuse";
  rig.client->release_data_packets();
  auto second = rig.client->hold_data_packets(true, bad_wait);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind, ClientError::Kind::InvalidTimeout);
  ASSERT_TRUE(rig.client->stop());
}

// Each run ends with its own failure text, and both stay queued across stop and start. ensure_ok
// reports them oldest first, one per call, then succeeds.
TEST(BackgroundFailures, QueuedTextsAreReportedOneAtATime) {
  ScriptedRig rig;
  for (const char* text : {"first failure", "second failure"}) {
    // Replaces the failure left from the previous run, so the second run fails with the second
    // text.
    rig.fail_reads(link_error(text));
    ASSERT_TRUE(rig.client->start());
    ASSERT_TRUE(eventually([&] { return !rig.client->is_running(); }));
    ASSERT_TRUE(rig.client->stop());
  }
  EXPECT_EQ(error_text(rig.client->ensure_ok()), "first failure");
  EXPECT_EQ(error_text(rig.client->ensure_ok()), "second failure");
  EXPECT_TRUE(rig.client->ensure_ok());
}

// Both frames are read before the failure is scripted, so their packets sit queued when the reader
// dies. The first read-out reports "gone" without consuming them, and the next returns both in
// order.
TEST(BackgroundFailures, AQueuedTextFailsTheNextReadOutAndLeavesPacketsQueued) {
  ScriptedRig rig;
  {
    std::lock_guard lock(rig.control->mutex);
    rig.control->reads.push_back(data_frame(1.0));
    rig.control->reads.push_back(data_frame(2.0));
  }
  ASSERT_TRUE(rig.client->start());
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(rig.control->mutex);
    return rig.control->reads.empty();
  }));
  rig.fail_reads(link_error("gone"));
  ASSERT_TRUE(eventually([&] { return !rig.client->is_running(); }));
  EXPECT_EQ(error_text(rig.client->get_data_packets(true, 1.0)), "gone");
  EXPECT_EQ(timestamps(rig.client->get_data_packets(false, 1.0).value()),
            (std::vector<double>{1.0, 2.0}));
  ASSERT_TRUE(rig.client->stop());
}

}  // namespace
}  // namespace tyrn::client
