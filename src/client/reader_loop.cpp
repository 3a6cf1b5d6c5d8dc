#include "client/reader_loop.h"

#include <array>
#include <cstdint>
#include <deque>
#include <exception>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include "core/data_parser.h"

namespace tyrn::client {
namespace {

// The client's failure for a failure of its link: the same text, the errno kept.
ClientError link_failure(LinkError error) {
  if (error.kind == LinkError::Kind::Disconnected) {
    return make_error(ClientError::Kind::LinkDisconnected);
  }
  return link_failed(std::move(error.text), error.os_errno);
}

// Serialises every frame queued on `frames` and writes them to the link in channel order,
// then waits for them to leave the host. Nothing queued: nothing written, no flush.
// Empty on success; the failure otherwise. A failed flush is not a failure.
std::optional<ClientError> write_queued(SerialLink& link, Receiver<core::FramedPacket>& frames,
                                        std::deque<core::FramedPacket>& scratch, core::Bytes& out) {
  if (frames.drain_into(scratch) == 0) return std::nullopt;
  out.clear();
  for (const auto& frame : scratch) frame.append_to(out);
  scratch.clear();
  auto written = link.write_all(out);
  if (!written) return link_failure(std::move(written.error()));
  (void)link.flush();
  return std::nullopt;
}

// The reader's run from its first turn to its end; may throw only std::bad_alloc.
class Reader {
 public:
  explicit Reader(ReaderInputs& inputs) : in_(inputs), link_(*inputs.link) {}

  SerialLinkPtr run() {
    if (!in_.running->load()) return finish_on_stop();
    core::StreamParser parser;
    std::vector<std::uint8_t> chunk(READ_CHUNK_SIZE);
    std::vector<core::TYRNDataPacket> packets;
    for (;;) {
      if (auto failure = write_queued(link_, in_.command_rx, scratch_, out_)) {
        return fatal(std::move(*failure));
      }
      if (auto failure = write_queued(link_, in_.mock_data_rx, scratch_, out_)) {
        return fatal(std::move(*failure));
      }

      // Waits for bytes, a queued frame or a stop request, whichever comes first.
      auto read = link_.read(chunk);
      if (!read) return fatal(link_failure(std::move(read.error())));
      if (*read > 0) parser.feed(core::ByteView(chunk.data(), *read));

      // Everything one read brought goes over in one batch: one lock on the data channel
      // and one on the listener slot, however many packets.
      while (auto packet = parser.next_packet()) packets.push_back(*packet);
      if (!packets.empty()) {
        if (!in_.data_tx.send_all(packets)) return std::move(in_.link);
        in_.calibration_listener->offer_all(packets);
        packets.clear();
      }
      while (auto response = parser.next_response()) {
        if (!in_.response_tx.send(std::move(*response))) return std::move(in_.link);
      }

      if (!in_.running->load()) return finish_on_stop();
    }
  }

  // Ends the run on a failure of the link (or of memory): the failure goes on the error
  // channel and every wait on the reader's output ends. Never throws.
  SerialLinkPtr fatal(ClientError failure) noexcept {
    // The command channel closes before the failure shows, so that a caller who sees
    // `running` false or the failure also finds new commands refused.
    {
      auto closed_commands = std::move(in_.command_rx);
      auto closed_mock_data = std::move(in_.mock_data_rx);
    }
    scratch_.clear();
    out_ = core::Bytes();
    try {
      in_.error_tx.send(std::move(failure));
    } catch (const std::bad_alloc&) {
      // No memory left even for the text: the closed channels below still end every
      // wait, and the caller's next command finds the command channel closed.
    }
    // A waiter woken by the closes below finds the reader reported as ended.
    in_.running->store(false);
    in_.data_tx.close();
    in_.response_tx.close();
    return std::move(in_.link);
  }

 private:
  // A stop request still lets the commands queued before it reach the device; mock frames
  // are dropped.
  SerialLinkPtr finish_on_stop() {
    if (auto failure = write_queued(link_, in_.command_rx, scratch_, out_)) {
      return fatal(std::move(*failure));
    }
    return std::move(in_.link);
  }

  ReaderInputs& in_;
  SerialLink& link_;
  std::deque<core::FramedPacket> scratch_;
  core::Bytes out_;
};

}  // namespace

SerialLinkPtr run_reader(ReaderInputs inputs) {
  Reader reader(inputs);
  try {
    return reader.run();
  } catch (const std::bad_alloc&) {
    // Only allocation can throw in the loop. The parser and buffers are gone by now, which
    // frees what they held; the reader ends as on a failure of the link.
    return reader.fatal(make_error(ClientError::Kind::OutOfMemory));
  }
}

}  // namespace tyrn::client
