#include "sim/stderr_writer.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace tyrn::sim {

namespace {

bool poll_writable(int fd, int timeout_ms) {
  pollfd target{fd, POLLOUT, 0};
  for (;;) {
    const int ready = ::poll(&target, 1, timeout_ms);
    if (ready >= 0) return ready > 0 && (target.revents & POLLOUT) != 0;
    if (errno != EINTR) return false;
  }
}

}  // namespace

StderrWriter StderrWriter::open() {
  struct stat info {};
  if (::fstat(STDERR_FILENO, &info) == 0 && (S_ISFIFO(info.st_mode) || S_ISCHR(info.st_mode))) {
    // Opening the /proc link of a pipe or terminal gives a new open file description, whose
    // O_NONBLOCK is ours alone. It fails for sockets (ENXIO) and where /proc is missing.
    client::Fd own(::open("/proc/self/fd/2", O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (own) return StderrWriter(std::move(own));
  }
  return StderrWriter(client::Fd());
}

int StderrWriter::fd() const {
  return own_ ? own_.get() : STDERR_FILENO;
}

std::expected<std::size_t, std::string> StderrWriter::write_some(std::string_view text) {
  std::size_t written = 0;
  while (written < text.size()) {
    std::string_view piece = text.substr(written);
    if (!own_) {
      // A pipe that polls writable has room for PIPE_BUF bytes, so a piece that size cannot
      // block; a regular file always polls writable.
      if (!poll_writable(STDERR_FILENO, 0)) break;
      piece = piece.substr(0, PIPE_BUF);
    }
    const ssize_t count = ::write(fd(), piece.data(), piece.size());
    if (count < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      return std::unexpected(std::string("write to standard error: ") + std::strerror(errno));
    }
    written += static_cast<std::size_t>(count);
  }
  return written;
}

bool StderrWriter::wait_writable(std::chrono::steady_clock::time_point deadline) {
  using std::chrono::ceil;
  using std::chrono::milliseconds;
  const auto left = ceil<milliseconds>(deadline - std::chrono::steady_clock::now());
  const int timeout_ms = static_cast<int>(std::clamp<milliseconds::rep>(left.count(), 0, INT_MAX));
  return poll_writable(fd(), timeout_ms);
}

}  // namespace tyrn::sim
