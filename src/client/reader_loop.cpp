#include "client/reader_loop.h"

#include <array>
#include <cstdint>
#include <deque>
#include <exception>
#include <optional>
#include <utility>

#include "core/data_parser.h"

namespace tyrn::client {
namespace {

// Serialises every frame queued on `frames` and writes them to the link in channel order.
// Empty on success; the failure's text otherwise.
std::optional<std::string> write_queued(SerialLink& link, Receiver<core::FramedPacket>& frames,
                                        std::deque<core::FramedPacket>& scratch, core::Bytes& out) {
  if (frames.drain_into(scratch) == 0) return std::nullopt;
  out.clear();
  for (const auto& frame : scratch) frame.append_to(out);
  scratch.clear();
  auto written = link.write_all(out);
  if (!written) return std::move(written.error().text);
  return std::nullopt;
}

}  // namespace

SerialLinkPtr run_reader(ReaderInputs inputs) {
  auto& link = *inputs.link;
  auto& running = *inputs.running;

  // An exception (only memory exhaustion can raise one here) still ends the thread
  // abnormally, but never leaves the client believing its reader runs.
  struct ClearRunningOnUnwind {
    std::atomic<bool>& flag;
    int exceptions = std::uncaught_exceptions();
    ~ClearRunningOnUnwind() {
      if (std::uncaught_exceptions() > exceptions) flag.store(false);
    }
  } clear_on_unwind{running};

  std::deque<core::FramedPacket> scratch;
  core::Bytes out;

  const auto fatal = [&](std::string text) {
    // The command channel closes before the failure shows, so that a caller who sees
    // `running` false or the failure text also finds new commands refused.
    {
      auto closed_commands = std::move(inputs.command_rx);
      auto closed_mock_data = std::move(inputs.mock_data_rx);
    }
    inputs.error_tx.send(std::move(text));
    running.store(false);
    return std::move(inputs.link);
  };
  // A stop request still lets the commands queued before it reach the device; mock
  // frames are dropped.
  const auto finish_on_stop = [&]() -> SerialLinkPtr {
    if (auto failure = write_queued(link, inputs.command_rx, scratch, out)) {
      return fatal(std::move(*failure));
    }
    (void)link.flush();
    return std::move(inputs.link);
  };

  if (!running.load()) return finish_on_stop();

  core::StreamParser parser;
  std::array<std::uint8_t, READ_CHUNK_SIZE> chunk{};

  for (;;) {
    if (auto failure = write_queued(link, inputs.command_rx, scratch, out)) {
      return fatal(std::move(*failure));
    }
    (void)link.flush();
    if (auto failure = write_queued(link, inputs.mock_data_rx, scratch, out)) {
      return fatal(std::move(*failure));
    }
    (void)link.flush();

    auto read = link.read(chunk);
    if (read) {
      if (*read > 0) parser.feed(core::ByteView(chunk.data(), *read));
    } else if (!read.error().timed_out()) {
      return fatal(std::move(read.error().text));
    }

    while (auto packet = parser.next_packet()) {
      if (!inputs.data_tx.send(*packet)) return std::move(inputs.link);
      inputs.calibration_listener->offer(*packet);
    }
    while (auto response = parser.next_response()) {
      if (!inputs.response_tx.send(std::move(*response))) return std::move(inputs.link);
    }

    if (!running.load()) return finish_on_stop();
  }
}

}  // namespace tyrn::client
