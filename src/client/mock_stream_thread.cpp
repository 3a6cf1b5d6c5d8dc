#include "client/mock_stream_thread.h"

#include <errno.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <limits>
#include <new>
#include <thread>
#include <utility>

#include "client/os_error.h"
#include "core/client_packets.h"
#include "core/log_parsing.h"

namespace tyrn::client {
namespace {

using Clock = std::chrono::steady_clock;

std::unexpected<ClientError> stream_failure(std::string text) {
  return std::unexpected(ClientError{ClientError::Kind::MockStreamFailed, std::move(text)});
}

std::unexpected<ClientError> channel_closed() {
  return std::unexpected(make_error(ClientError::Kind::MockChannelClosed, MSG_MOCK_CHANNEL_CLOSED));
}

// The log file, read-only; closed when the stream ends, before the final cancel goes out.
class LogFile {
 public:
  static std::expected<LogFile, ClientError> open(const std::string& path) {
    // The system call would silently cut the name at the first NUL and open another file.
    if (path.find('\0') != std::string::npos) {
      return stream_failure("file name contained an unexpected NUL byte");
    }
    int fd;
    do {
      fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return stream_failure(os_error_text(errno));
    return LogFile(fd);
  }

  LogFile(LogFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  LogFile& operator=(LogFile&&) = delete;
  LogFile(const LogFile&) = delete;
  ~LogFile() {
    if (fd_ >= 0) ::close(fd_);
  }

  // Up to `size` bytes; 0 at the end of the file.
  std::expected<std::size_t, ClientError> read(std::uint8_t* data, std::size_t size) {
    for (;;) {
      const ssize_t n = ::read(fd_, data, size);
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return stream_failure(os_error_text(errno));
    }
  }

  // Exactly `size` bytes, or "failed to fill whole buffer" when the file ends first.
  std::expected<void, ClientError> read_exact(std::uint8_t* data, std::size_t size) {
    while (size > 0) {
      auto n = read(data, size);
      if (!n) return std::unexpected(std::move(n.error()));
      if (*n == 0) return stream_failure("failed to fill whole buffer");
      data += *n;
      size -= *n;
    }
    return {};
  }

 private:
  explicit LogFile(int fd) : fd_(fd) {}
  int fd_;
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

// Sleeps `seconds` in slices of at most MOCK_SLEEP_SLICE, returning early once `stop` is
// set. The end is fixed up front, so slicing adds no drift; an endless span sleeps until
// stopped.
void sleep_unless_stopped(double seconds, const std::atomic<bool>& stop) {
  if (!(seconds > 0.0)) return;
  constexpr double slice_limit = std::chrono::duration<double>(MOCK_SLEEP_SLICE).count();
  const auto start = Clock::now();
  for (;;) {
    if (stop.load()) return;
    const double left = seconds - std::chrono::duration<double>(Clock::now() - start).count();
    if (left <= 0.0) return;
    const double slice = std::min(left, slice_limit);
    timespec request{0, static_cast<long>(slice * 1e9)};
    // An interrupted slice simply ends early; the next turn works out what is left.
    ::nanosleep(&request, nullptr);
  }
}

// The record area of the log: the file read one chunk at a time, and the parser, whose
// output queue holds the records parsed but not yet sent, oldest first.
class RecordSource {
 public:
  RecordSource(LogFile& file, std::unique_ptr<std::uint8_t[]> chunk, std::size_t chunk_size)
      : file_(file), chunk_(std::move(chunk)), chunk_size_(chunk_size) {}

  // Reads one chunk and queues every record completed by it. A read of nothing is the
  // end of the file (so is every read with a chunk size of 0).
  std::expected<void, ClientError> refill() {
    auto n = file_.read(chunk_.get(), chunk_size_);
    if (!n) return std::unexpected(std::move(n.error()));
    if (*n == 0) {
      end_of_file_ = true;
    } else {
      parser_.feed(core::ByteView(chunk_.get(), *n));
    }
    return {};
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
MockStreamResult stream_log(MockStreamInputs& in) {
  // NaN fails this test too: it could never pace anything.
  if (!(in.speed > 0.0)) {
    return std::unexpected(make_error(ClientError::Kind::MockSpeedInvalid, MSG_MOCK_SPEED_INVALID));
  }
  const std::atomic<bool>& stop = *in.stop;

  auto file = LogFile::open(in.log_path);
  if (!file) return std::unexpected(std::move(file.error()));

  core::Bytes header(core::LOG_HEADER_SIZE);
  if (auto read = file->read_exact(header.data(), header.size()); !read) {
    return std::unexpected(std::move(read.error()));
  }
  if (!in.mock_data_tx.send(core::FramedPacket::make(core::HEADER_MOCK, core::LOG_HEADER_IDENTIFIER,
                                                     std::move(header)))) {
    return channel_closed();
  }
  sleep_unless_stopped(std::chrono::duration<double>(MOCK_SETTLE_TIME).count(), stop);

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
  while (sent < MOCK_UNPACED_LEAD_IN) {
    if (stop.load()) return sent;
    if (queue.empty()) {
      if (source.exhausted()) return sent;
      if (auto refilled = source.refill(); !refilled) return std::unexpected(refilled.error());
      continue;
    }
    if (!send_front()) return channel_closed();
  }

  // Paced phase: batches of records, each followed by the log time it spans. Whether to
  // sleep is decided against the total log time so far, so a stream that fell behind
  // catches up at full rate instead of accumulating the lag.
  const auto paced_start = Clock::now();
  double total_log_time = 0.0;
  for (;;) {
    while (queue.size() < MOCK_BATCH_SIZE && !source.exhausted()) {
      if (auto refilled = source.refill(); !refilled) return std::unexpected(refilled.error());
    }
    if (queue.empty()) return sent;

    const std::size_t batch = std::min(queue.size(), MOCK_BATCH_SIZE);
    double batch_delay = 0.0;
    for (std::size_t i = 0; i < batch; ++i) batch_delay += queue[i].delay;
    for (std::size_t i = 0; i < batch; ++i) {
      if (stop.load()) {
        // The rest of the batch is dropped.
        queue.erase(queue.begin(), queue.begin() + static_cast<std::ptrdiff_t>(batch - i));
        break;
      }
      if (!send_front()) return channel_closed();
    }

    if (in.realtime && batch_delay > 0.0) {
      total_log_time += batch_delay;
      const double elapsed = std::chrono::duration<double>(Clock::now() - paced_start).count();
      if (elapsed <= total_log_time / in.speed) sleep_unless_stopped(batch_delay / in.speed, stop);
    }
    if (stop.load()) return sent;
  }
}

}  // namespace

MockStreamResult run_mock_stream(MockStreamInputs inputs) {
  // The device is told to leave mock mode however the stream ended, even abnormally; a
  // client that is gone needs no cancel, so a failed send is fine.
  const auto send_cancel = [&]() noexcept {
    if (!inputs.cancel_on_finish) return;
    try {
      inputs.command_tx.send(core::build_command(core::CommandId::Cancel));
    } catch (...) {
    }
  };
  MockStreamResult outcome;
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
    while (inputs.mock_data_tx.queued() > 0 && !inputs.stop->load()) {
      std::this_thread::sleep_for(MOCK_DRAIN_POLL);
    }
  }
  send_cancel();
  if (!outcome) inputs.error_tx.send(outcome.error().message);
  return outcome;
}

}  // namespace tyrn::client
