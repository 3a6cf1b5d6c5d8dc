// The reader thread's body on a scripted link: one scripted chunk per read.
#include "client/reader_loop.h"

#include <gtest/gtest.h>

#include <vector>

#include "client/join_handle.h"
#include "client_test_support.h"

namespace tyrn::client {
namespace {

using namespace testing;

// Builds the reader's inputs around a scripted link and keeps the test's end of every channel. The
// running flag and listener slot are shared, so the test sees and changes the same values the
// reader thread does.
struct ReaderRig {
  std::shared_ptr<ScriptedLinkControl> control = std::make_shared<ScriptedLinkControl>();
  // Kept only to compare with the link the joined thread hands back; the link itself is moved into
  // `inputs`.
  SerialLink* link_identity = nullptr;
  WakeupPtr link_wakeup;
  Sender<core::FramedPacket> command_tx;
  Sender<core::FramedPacket> mock_data_tx;
  Receiver<core::TYRNDataPacket> data_rx;
  Receiver<core::Response> response_rx;
  Receiver<ClientError> error_rx;
  std::shared_ptr<std::atomic<bool>> running = std::make_shared<std::atomic<bool>>(true);
  std::shared_ptr<ListenerSlot> slot = std::make_shared<ListenerSlot>();
  std::optional<JoinHandle<SerialLinkPtr>> thread;

  // Appended under the control's update, so the reader never sees a half-filled script; each chunk
  // is what one read returns.
  void script_reads(std::initializer_list<core::Bytes> chunks) {
    control->update([&] {
      for (const auto& chunk : chunks) control->reads.push_back(chunk);
    });
  }

  // True once every scripted chunk has been handed out by a read; checked under the control's
  // mutex like every other look at the control.
  bool reads_consumed() {
    std::lock_guard lock(control->mutex);
    return control->reads.empty();
  }

  // Returns once the turn that read the last scripted chunk has delivered everything: the
  // reader waits on the link again only after delivering.
  void wait_for_quiet_turn() {
    ASSERT_TRUE(eventually([&] {
      std::lock_guard lock(control->mutex);
      return control->reads.empty() && control->idle;
    }));
  }

  // Holds the reader's inputs from construction until start() moves them into the thread; it is
  // empty afterwards, so start() is meant to be called once per rig.
  std::optional<ReaderInputs> inputs;

  ReaderRig() {
    auto link = std::make_unique<ScriptedLink>(control);
    link_identity = link.get();
    link_wakeup = link->wakeup();
    // The command and mock channels share the link's wakeup, so a send ends a reader that is
    // blocked in a read and the frame is written in that turn.
    auto [c_tx, c_rx] = channel<core::FramedPacket>({.wakeup = link_wakeup});
    auto [m_tx, m_rx] = channel<core::FramedPacket>({.wakeup = link_wakeup});
    // The outgoing channels get no wakeup: the test's end blocks on them with recv_for instead.
    auto [d_tx, d_rx] = channel<core::TYRNDataPacket>();
    auto [r_tx, r_rx] = channel<core::Response>();
    auto [e_tx, e_rx] = channel<ClientError>();
    command_tx = std::move(c_tx);
    mock_data_tx = std::move(m_tx);
    data_rx = std::move(d_rx);
    response_rx = std::move(r_rx);
    error_rx = std::move(e_rx);
    // The rig keeps its own references to `running` and `slot` so it can clear the flag and swap
    // the listener while the reader runs.
    inputs.emplace(ReaderInputs{std::move(link), std::move(c_rx), std::move(m_rx), std::move(d_tx),
                                std::move(r_tx), std::move(e_tx), running, slot});
  }

  void start() {
    // The inputs are moved into the lambda, and the reader's result, the link, comes back through
    // the join handle.
    auto handle =
        spawn([inputs = std::move(*inputs)]() mutable { return run_reader(std::move(inputs)); });
    inputs.reset();
    // ASSERT in a void helper only leaves the helper; the test goes on, and `thread` stays empty.
    ASSERT_TRUE(handle);
    thread.emplace(std::move(*handle));
  }

  // The flag is stored before the wake, so the turn the wake starts already sees it and the reader
  // ends instead of waiting again.
  SerialLinkPtr stop() {
    running->store(false);
    link_wakeup->wake();
    auto handle = std::move(*thread);
    thread.reset();
    auto joined = std::move(handle).join();
    // Both the join and the returned pointer must be non-empty; otherwise stop() reports a failure
    // and returns nullptr.
    EXPECT_TRUE(joined && *joined);
    return joined && *joined ? std::move(**joined) : nullptr;
  }

  // Each packet gets up to 2 seconds; a missing one ends the loop early, so the EXPECT_EQ
  // comparing the timestamps shows a shorter vector instead of the test hanging.
  std::vector<double> received_timestamps(std::size_t count) {
    std::vector<double> out;
    while (out.size() < count) {
      auto packet = data_rx.recv_for(Duration{2, 0});
      if (!packet) break;
      out.push_back(packet->timestamp_seconds);
    }
    return out;
  }
};

// A single read carries a response, a data frame, a second response and a second data frame. The
// reader must deliver both data packets before it sends either response.
TEST(ReaderLoop, TelemetryOfAReadIsDeliveredBeforeItsResponses) {
  ReaderRig rig;
  rig.script_reads({concat({response_frame(1, device_info_payload(9)), data_frame(1.0),
                            response_frame(255, ack_payload(true)), data_frame(2.0)})});
  rig.start();
  auto first = rig.response_rx.recv_for(Duration{2, 0});
  ASSERT_TRUE(first);
  EXPECT_EQ(std::get<core::DeviceInfo>(*first).id, 9u);
  // Both packets of the read were on the data channel before any response was sent.
  EXPECT_EQ(rig.data_rx.drain().size(), 2u);
  auto second = rig.response_rx.recv_for(Duration{2, 0});
  ASSERT_TRUE(second);
  EXPECT_TRUE(std::get<core::CancelAck>(*second).success);
  // The link returned by the join is the same object the rig scripted.
  EXPECT_EQ(rig.stop().get(), rig.link_identity);
}

// Leading junk, a lone byte, a frame with a broken checksum and a response with the unknown
// identifier 9 are all dropped. A frame split across two reads is still assembled.
TEST(ReaderLoop, GarbageBadFramesAndUnknownResponsesAreSkipped) {
  auto bad_crc = data_frame(99.0);
  // Flipping every bit of the last byte breaks the frame's check, so the packet at 99.0 must not
  // arrive.
  bad_crc.back() ^= 0xFF;
  const core::Bytes stray_start{0x11, 0x5A};  // the 5A completes a start word next read
  auto second_half = data_frame(3.0);
  // second_half lacks the frame's first byte; the trailing byte of stray_start supplies it. The
  // frame at 3.0 is found only if the reader keeps unused tail bytes from one read for the next.
  second_half.erase(second_half.begin());
  ReaderRig rig;
  rig.script_reads({
      concat({{0x00, 0xFF, 0x6B, 0xB6, 0xB6, 0x6B},
              data_frame(1.0),
              {0xA5},
              bad_crc,
              response_frame(9, {1, 2, 3}),
              data_frame(2.0)}),
      stray_start,
      second_half,
  });
  rig.start();
  EXPECT_EQ(rig.received_timestamps(3), (std::vector<double>{1.0, 2.0, 3.0}));
  rig.stop();
  // Disconnected rather than empty: the reader has ended and dropped its sender without ever
  // queuing a response.
  EXPECT_EQ(rig.response_rx.try_recv().error(), RecvError::Disconnected) << "no response decoded";
}

// The outer frame's payload is a data payload at 4.0 followed by a whole frame at 5.0. Its last
// byte is flipped, so the outer frame fails, and the reader must search again from inside it
// rather than skip its whole length.
TEST(ReaderLoop, AFrameStartingInsideABadFrameIsStillFound) {
  // A corrupted frame whose payload hides a complete valid frame.
  const auto inner = data_frame(5.0);
  auto outer =
      core::FramedPacket::make(core::HEADER_DATA, 0, concat({data_payload(4.0), inner})).to_bytes();
  outer.back() ^= 0x01;
  ReaderRig rig;
  rig.script_reads({outer});
  rig.start();
  EXPECT_EQ(rig.received_timestamps(1), (std::vector<double>{5.0}));
  rig.stop();
}

// Both frames are queued before the reader starts. 23 is their combined byte length, so the wait
// ends only when both writes are done; the order is then checked.
TEST(ReaderLoop, CommandsAreWrittenBeforeMockFramesEachTurn) {
  ReaderRig rig;
  const auto mock = core::FramedPacket::make(core::HEADER_MOCK, 72, {1, 2, 3});
  const auto cancel = core::FramedPacket::make(core::HEADER_COMMAND, 255, {});
  rig.mock_data_tx.send(mock);
  rig.command_tx.send(cancel);
  rig.start();
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(rig.control->mutex);
    return rig.control->written.size() == 23;
  }));
  rig.stop();
  std::lock_guard lock(rig.control->mutex);
  EXPECT_EQ(rig.control->written, concat({cancel.to_bytes(), mock.to_bytes()}));
}

// The flag is cleared before the first turn. Queued commands are still written, the mock frame is
// dropped, and no read is made.
TEST(ReaderLoop, AStopRequestStillWritesQueuedCommandsButDropsMockFrames) {
  ReaderRig rig;
  const auto reboot = core::FramedPacket::make(core::HEADER_COMMAND, 4, {});
  rig.command_tx.send(reboot);
  rig.mock_data_tx.send(core::FramedPacket::make(core::HEADER_MOCK, 72, {}));
  rig.running->store(false);
  rig.start();
  EXPECT_EQ(rig.stop().get(), rig.link_identity);
  std::lock_guard lock(rig.control->mutex);
  EXPECT_EQ(rig.control->written, reboot.to_bytes());
  EXPECT_EQ(rig.control->read_calls, 0)
      << "a reader told to stop before its first turn never reads";
}

// Packets reach the listener only while it sits in the slot. wait_for_quiet_turn before each swap
// makes sure the turn that read the earlier chunks has finished delivering, so no packet crosses a
// swap.
TEST(ReaderLoop, CalibrationListenerGetsExactlyTheDataChannelsPacketsInOrder) {
  ReaderRig rig;
  auto [listener_tx, listener_rx] = channel<core::TYRNDataPacket>();
  rig.script_reads({data_frame(1.0), concat({data_frame(2.0), data_frame(3.0)})});
  rig.start();
  EXPECT_EQ(rig.received_timestamps(3), (std::vector<double>{1.0, 2.0, 3.0}));
  rig.wait_for_quiet_turn();

  (void)rig.slot->exchange(listener_tx);
  rig.script_reads({concat({data_frame(4.0), data_frame(5.0)}), data_frame(6.0)});
  const auto on_data = rig.received_timestamps(3);
  EXPECT_EQ(on_data, (std::vector<double>{4.0, 5.0, 6.0}));
  rig.wait_for_quiet_turn();
  (void)rig.slot->exchange(std::nullopt);
  { auto mine = std::move(listener_tx); }

  // This packet arrives after the listener was taken out and must not reach it.
  rig.script_reads({data_frame(7.0)});
  EXPECT_EQ(rig.received_timestamps(1), (std::vector<double>{7.0}));
  rig.stop();

  std::vector<double> copied;
  while (auto packet = listener_rx.try_recv()) copied.push_back(packet->timestamp_seconds);
  // The listener saw exactly 4.0, 5.0 and 6.0: nothing from before it was installed and nothing
  // after it was removed.
  EXPECT_EQ(copied, on_data);
  // The slot's copy and the test's sender are both gone, and the reader has stopped, so the
  // channel reports Disconnected.
  EXPECT_EQ(listener_rx.try_recv().error(), RecvError::Disconnected);
}

// Dropping the data receiver, then scripting a frame, gives the reader a packet it cannot deliver.
// The reader ends on its own, leaves `running` set, queues no error, and still hands back its
// link.
TEST(ReaderLoop, AGoneConsumerEndsTheReaderWithoutAnError) {
  ReaderRig rig;
  rig.start();
  { auto gone = std::move(rig.data_rx); }
  rig.script_reads({data_frame(1.0)});
  ASSERT_TRUE(eventually([&] { return rig.thread->is_finished(); }));
  EXPECT_TRUE(rig.running->load()) << "only a stop request or a link failure clears it";
  EXPECT_NE(rig.stop(), nullptr);
  EXPECT_EQ(rig.error_rx.try_recv().error(), RecvError::Disconnected);
}

// Each case pairs a link failure with the error kind and errno it must be queued with: a hang-up
// gives LinkDisconnected with errno 0, a system error keeps its errno, and a failure without one
// gives 0. The message is always the failure's text.
TEST(ReaderLoop, ALinkFailureIsQueuedWithItsKindAndErrnoAndClearsRunning) {
  const struct {
    LinkError failure;
    ClientError::Kind kind;
    int os_errno;
  } cases[] = {
      {hang_up(), ClientError::Kind::LinkDisconnected, 0},
      {system_link_error(EIO), ClientError::Kind::LinkFailed, EIO},
      {link_error("no errno"), ClientError::Kind::LinkFailed, 0},
  };
  for (const auto& c : cases) {
    ReaderRig rig;
    rig.start();
    // The failure is set after the reader has started, so the reader hits it on a read during the
    // run, not at the beginning.
    rig.control->update([&] { rig.control->read_failure = c.failure; });
    ASSERT_TRUE(eventually([&] { return !rig.running->load(); }));
    auto queued = rig.error_rx.recv_for(Duration{2, 0});
    ASSERT_TRUE(queued) << c.failure.text;
    EXPECT_EQ(queued->kind, c.kind) << c.failure.text;
    EXPECT_EQ(queued->message, c.failure.text);
    EXPECT_EQ(queued->os_errno, c.os_errno) << c.failure.text;
    EXPECT_EQ(rig.stop().get(), rig.link_identity);
  }
}

// Even after a failure ends the run, the join returns the same link, so it can be used again.
TEST(ReaderLoop, ALinkFailureEndsTheRunAndHandsBackTheLink) {
  ReaderRig rig;
  rig.start();
  rig.control->update([&] { rig.control->read_failure = hang_up(); });
  ASSERT_TRUE(eventually([&] { return !rig.running->load(); }));
  EXPECT_EQ(rig.stop().get(), rig.link_identity);
}

}  // namespace
}  // namespace tyrn::client
