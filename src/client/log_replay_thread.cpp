#include "client/log_replay_thread.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <limits>
#include <new>
#include <utility>

#include "client/os_error.h"
#include "client/system_calls.h"
#include "core/client_packets.h"
#include "core/log_parsing.h"

namespace tyrn::client {
namespace {

std::unexpected<ClientError> stream_failure(std::string text) {
  return std::unexpected(mock_stream_failed(std::move(text)));
}

// A failed file call, in the system's words and with its errno.
std::unexpected<ClientError> system_failure(int errnum) {
  return std::unexpected(mock_stream_failed(os_error_text(errnum), errnum));
}

std::unexpected<ClientError> channel_closed() {
  return std::unexpected(make_error(ClientError::Kind::MockChannelClosed));
}

// Marks the stream thread as inside one file call, for as long as the call lasts.
class FileCall {
 public:
  // `clock` is the client's, which reads the same mark to tell how long the call has lasted.
  FileCall(const FileCallClock& since, Clock& clock) : since_(*since) {
    since_.store(nanoseconds_of(clock.now()));
  }
  ~FileCall() { since_.store(0); }
  FileCall(const FileCall&) = delete;
  FileCall& operator=(const FileCall&) = delete;

 private:
  std::atomic<std::int64_t>& since_;
};

// The log file, read-only and non-blocking; closed when the stream ends, before the final
// cancel goes out. Every read first waits until the file is readable or a stop is requested.
class LogFile {
 public:
  // Absent when a stop was requested meanwhile.
  using Read = std::expected<std::optional<std::size_t>, ClientError>;

  static std::expected<LogFile, ClientError> open(const LogReplayInputs& in) {
    const std::string& path = in.log_path;
    // The system call would silently cut the name at the first NUL and open another file.
    if (path.find('\0') != std::string::npos) {
      return stream_failure("file name contained an unexpected NUL byte");
    }
    int fd;
    {
      FileCall call(in.file_call_since, *in.clock);
      do {
        fd = system_calls().open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
      } while (fd < 0 && errno == EINTR);
    }
    if (fd < 0) return system_failure(errno);
    return LogFile(Fd(fd), in);
  }

  // Up to `size` bytes; 0 at the end of the file.
  Read read(std::uint8_t* data, std::size_t size) {
    for (;;) {
      auto readable = in_.stop->wait_readable(fd_.get());
      if (!readable) return system_failure(readable.error());
      if (!*readable) return std::optional<std::size_t>{};
      ssize_t n;
      {
        FileCall call(in_.file_call_since, *in_.clock);
        n = system_calls().read(fd_.get(), data, size);
      }
      if (n >= 0) return std::optional<std::size_t>(static_cast<std::size_t>(n));
      if (errno != EINTR && errno != EAGAIN) return system_failure(errno);
    }
  }

  // Exactly `size` bytes, or "failed to fill whole buffer" when the file ends first.
  Read read_exact(std::uint8_t* data, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
      auto n = read(data + done, size - done);
      if (!n || !*n) return n;
      if (**n == 0) return stream_failure("failed to fill whole buffer");
      done += **n;
    }
    return std::optional<std::size_t>(done);
  }

 private:
  LogFile(Fd fd, const LogReplayInputs& in) : fd_(std::move(fd)), in_(in) {}

  Fd fd_;
  const LogReplayInputs& in_;
};

// The read buffer of one chunk. `chunk_size` comes straight from the script, so a size no
// allocator can provide is a failure of this stream, not of the process.
std::expected<std::unique_ptr<std::uint8_t[]>, ClientError> allocate_chunk(
    std::uint64_t chunk_size) {
  const auto failure = [&] {
    return stream_failure("cannot allocate a read buffer of " + std::to_string(chunk_size) +
                          " bytes");
  };
  // Larger than any object can be; asking would only make sanitizer allocators abort.
  if (chunk_size > static_cast<std::uint64_t>(std::numeric_limits<std::ptrdiff_t>::max())) {
    return failure();
  }
  // The nothrow form reports exhaustion as a null pointer; ownership is taken at once.
  std::unique_ptr<std::uint8_t[]> buffer(new (std::nothrow)
                                             std::uint8_t[static_cast<std::size_t>(chunk_size)]);
  if (!buffer) return failure();
  return buffer;
}

// Sleeps `span` on `clock`, returning early once a stop is requested. True when stopped.
bool sleep_unless_stopped(Duration span, StopSignal& stop, Clock& clock) {
  // Beyond what the clock can add, the sleep lasts until a stop.
  const auto deadline = Deadline::after(span, clock);
  return clock.sleep_until(deadline ? *deadline : Deadline::never(clock), stop);
}

// Sleeps `seconds` as above; a span too long for a duration sleeps until stopped.
void sleep_unless_stopped(double seconds, StopSignal& stop, Clock& clock) {
  if (!(seconds > 0.0)) return;
  const auto span = duration_from_secs(seconds);
  if (!span) {
    clock.sleep_until(Deadline::never(clock), stop);
    return;
  }
  sleep_unless_stopped(*span, stop, clock);
}

// The record area of the log: the file read one chunk at a time, and the parser, whose
// output queue holds the records parsed but not yet sent, oldest first.
class RecordSource {
 public:
  RecordSource(LogFile& file, std::unique_ptr<std::uint8_t[]> chunk, std::size_t chunk_size)
      : file_(file), chunk_(std::move(chunk)), chunk_size_(chunk_size) {}

  // Reads one chunk and queues every record completed by it. A read of nothing is the
  // end of the file (so is every read with a chunk size of 0). False when a stop was
  // requested while waiting for the file.
  std::expected<bool, ClientError> refill() {
    if (chunk_size_ == 0) {
      end_of_file_ = true;
      return true;
    }
    auto n = file_.read(chunk_.get(), chunk_size_);
    if (!n) return std::unexpected(std::move(n.error()));
    if (!*n) return false;
    if (**n == 0) {
      end_of_file_ = true;
    } else {
      parser_.feed(core::ByteView(chunk_.get(), **n));
    }
    return true;
  }

  // No more records will come: the file ended, or the parser saw the end marker (what
  // follows it is never used, so it is not read).
  bool exhausted() const { return end_of_file_ || parser_.finished(); }

  std::deque<core::MockRecord>& queue() { return parser_.output(); }

 private:
  LogFile& file_;
  std::unique_ptr<std::uint8_t[]> chunk_;
  std::size_t chunk_size_;
  core::LogParser parser_;
  bool end_of_file_ = false;
};

// Everything between opening the file and closing it. Returns the records sent.
LogReplayResult stream_log(LogReplayInputs& in) {
  // NaN fails this test too: it could never pace anything.
  if (!(in.speed > 0.0)) {
    return std::unexpected(make_error(ClientError::Kind::MockSpeedInvalid));
  }
  StopSignal& stop = *in.stop;
  Clock& clock = *in.clock;

  auto file = LogFile::open(in);
  if (!file) return std::unexpected(std::move(file.error()));

  core::Bytes header(core::LOG_HEADER_SIZE);
  auto header_read = file->read_exact(header.data(), header.size());
  if (!header_read) return std::unexpected(std::move(header_read.error()));
  if (!*header_read) return 0;  // stopped while waiting for the file
  if (!in.mock_data_tx.send(core::FramedPacket::make(core::HEADER_MOCK, core::LOG_HEADER_IDENTIFIER,
                                                     std::move(header)))) {
    return channel_closed();
  }
  sleep_unless_stopped(
      Duration::from_millis(static_cast<std::uint64_t>(REPLAY_SETTLE_TIME.count())), stop, clock);

  auto chunk = allocate_chunk(in.chunk_size);
  if (!chunk) return std::unexpected(std::move(chunk.error()));
  RecordSource source(*file, std::move(*chunk), static_cast<std::size_t>(in.chunk_size));
  auto& queue = source.queue();
  std::uint64_t sent = 0;

  const auto send_front = [&]() -> bool {
    const bool ok = in.mock_data_tx.send(std::move(queue.front().frame));
    queue.pop_front();
    if (ok) ++sent;
    return ok;
  };

  // Lead-in: the first records go out back to back.
  while (sent < REPLAY_UNPACED_LEAD_IN) {
    if (stop.requested()) return sent;
    if (queue.empty()) {
      if (source.exhausted()) return sent;
      auto refilled = source.refill();
      if (!refilled) return std::unexpected(refilled.error());
      if (!*refilled) return sent;
      continue;
    }
    if (!send_front()) return channel_closed();
  }

  // Paced phase: batches of records, each followed by the log time it spans. Whether to
  // sleep is decided against the total log time so far, so a stream that fell behind
  // catches up at full rate instead of accumulating the lag.
  const timespec paced_start = clock.now();
  double total_log_time = 0.0;
  for (;;) {
    while (queue.size() < REPLAY_BATCH_SIZE && !source.exhausted()) {
      auto refilled = source.refill();
      if (!refilled) return std::unexpected(refilled.error());
      if (!*refilled) return sent;
    }
    if (queue.empty()) return sent;

    const std::size_t batch = std::min(queue.size(), REPLAY_BATCH_SIZE);
    double batch_delay = 0.0;
    for (std::size_t i = 0; i < batch; ++i) batch_delay += queue[i].delay;
    for (std::size_t i = 0; i < batch; ++i) {
      if (stop.requested()) {
        // The rest of the batch is dropped.
        queue.erase(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(batch - i));
        break;
      }
      if (!send_front()) return channel_closed();
    }

    if (in.realtime && batch_delay > 0.0) {
      total_log_time += batch_delay;
      const double elapsed = seconds_between(paced_start, clock.now());
      if (elapsed <= total_log_time / in.speed) {
        sleep_unless_stopped(batch_delay / in.speed, stop, clock);
      }
    }
    if (stop.requested()) return sent;
  }
}

}  // namespace

LogReplayResult run_log_replay(LogReplayInputs inputs) {
  // The device is told to leave mock mode however the stream ended, even abnormally; a
  // client that is gone needs no cancel, so a failed send is fine.
  const auto send_cancel = [&]() noexcept {
    if (!inputs.cancel_on_finish) return;
    try {
      inputs.command_tx.send(core::build_command(core::CommandId::Cancel));
    } catch (const std::bad_alloc&) {
      // Only memory exhaustion can get here; the thread is ending anyway and its outcome
      // still reports what happened to the stream.
    }
  };
  LogReplayResult outcome;
  try {
    outcome = stream_log(inputs);
  } catch (...) {
    send_cancel();
    throw;
  }
  // The reader writes queued commands before queued mock frames, so a cancel sent while
  // records still wait in the mock channel would overtake them and the device would leave
  // mock mode before the end of the log. Unless a stop was asked for (then the cancel is
  // meant to go first), wait until the reader has taken every record.
  if (inputs.cancel_on_finish) {
    const auto poll = Duration::from_millis(static_cast<std::uint64_t>(REPLAY_DRAIN_POLL.count()));
    while (inputs.mock_data_tx.queued() > 0 &&
           !sleep_unless_stopped(poll, *inputs.stop, *inputs.clock)) {
    }
  }
  send_cancel();
  if (!outcome) inputs.error_tx.send(outcome.error());
  return outcome;
}

}  // namespace tyrn::client
