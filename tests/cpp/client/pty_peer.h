// The device end of a pseudo-terminal: the client opens the slave path as its serial
// port, the test plays the device on the master side.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "client/fd.h"
#include "core/utils.h"

namespace tyrn::client::testing {

// Descriptors open in this process, to show that a failed open leaves none behind.
inline int open_fd_count() {
  int count = 0;
  if (DIR* dir = opendir("/proc/self/fd")) {
    while (dirent* entry = readdir(dir)) {
      if (entry->d_name[0] != '.') ++count;
    }
    closedir(dir);
  }
  return count;
}

// Whether the terminal at `path` is in exclusive mode, asked through a descriptor of
// our own (root may open an exclusive terminal).
inline int exclusive_mode(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK));
  int exclusive = -1;
  if (!fd || ::ioctl(fd.get(), TIOCGEXCL, &exclusive) != 0) return -1;
  return exclusive;
}

class PtyPeer {
 public:
  PtyPeer() {
    int master = -1;
    int slave = -1;
    char name[128] = {};
    if (openpty(&master, &slave, name, nullptr, nullptr) != 0) return;
    // Only the client keeps the slave open, as with a real device node.
    ::close(slave);
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
    master_ = Fd(master);
    path_ = name;
  }

  bool ok() const { return static_cast<bool>(master_); }
  const std::string& path() const { return path_; }

  bool write(const core::Bytes& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(master_.get(), bytes.data() + done, bytes.size() - done);
      if (n < 0) {
        if (errno == EAGAIN || errno == EINTR) {
          pollfd entry{master_.get(), POLLOUT, 0};
          ::poll(&entry, 1, 100);
          continue;
        }
        return false;
      }
      done += static_cast<std::size_t>(n);
    }
    return true;
  }

  // Reads until `count` bytes came or `limit` passed; returns what came.
  core::Bytes read(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(2)) {
    core::Bytes bytes;
    const auto end = std::chrono::steady_clock::now() + limit;
    while (bytes.size() < count) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd entry{master_.get(), POLLIN, 0};
      if (::poll(&entry, 1, static_cast<int>(left.count())) <= 0) continue;
      std::uint8_t chunk[4096];
      const ssize_t n = ::read(master_.get(), chunk, std::min(sizeof chunk, count - bytes.size()));
      if (n > 0) bytes.insert(bytes.end(), chunk, chunk + n);
    }
    return bytes;
  }

  // The device goes away: the client's side of the terminal is hung up.
  void hang_up() { master_.reset(); }

 private:
  Fd master_;
  std::string path_;
};

}  // namespace tyrn::client::testing
