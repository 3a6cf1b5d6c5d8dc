/*
 * Watches one path for opens with inotify: create sets up a non-blocking descriptor with an
 * IN_OPEN watch, and the main loop polls fd() and calls take_opened to empty the queue.
 */
#include "sim/open_watch.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace tyrn::sim {

std::expected<OpenWatch, std::string> OpenWatch::create(const std::string& path) {
  client::Fd inotify(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!inotify) return std::unexpected(std::string("inotify_init1: ") + std::strerror(errno));
  if (::inotify_add_watch(inotify.get(), path.c_str(), IN_OPEN) < 0) {
    return std::unexpected("inotify_add_watch " + path + ": " + std::strerror(errno));
  }
  return OpenWatch(std::move(inotify));
}

bool OpenWatch::take_opened() {
  // Every event on this watch is an open; only whether there was one matters.
  alignas(inotify_event) std::array<char, 4096> events{};
  bool opened = false;
  for (;;) {
    // The descriptor is non-blocking, so once the queue is empty the read fails rather than waits.
    // Any error other than EINTR then ends the loop, returning what was seen.
    const ssize_t count = ::read(inotify_.get(), events.data(), events.size());
    if (count > 0) {
      opened = true;
      continue;
    }
    if (count < 0 && errno == EINTR) continue;
    return opened;
  }
}

}  // namespace tyrn::sim
