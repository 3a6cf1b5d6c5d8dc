// Notices a client opening the terminal: inotify reports every open of the slave's device
// node, which the master itself cannot see while our own slave descriptor keeps it up.
//
// Threads: the simulator runs on one thread; the watch is owned by the main loop.
#pragma once

#include <expected>
#include <string>

#include "client/fd.h"

namespace tyrn::sim {

class OpenWatch {
 public:
  // Watches `path` (the slave, already opened by the simulator itself, so that open is not
  // seen). The error text names the failing call.
  static std::expected<OpenWatch, std::string> create(const std::string& path);

  // Readable when an open happened; for the main loop's poll.
  int fd() const { return inotify_.get(); }

  // Whether anyone opened the path since the last look; takes what the watch has queued.
  bool take_opened();

 private:
  explicit OpenWatch(client::Fd inotify) : inotify_(std::move(inotify)) {}

  client::Fd inotify_;
};

}  // namespace tyrn::sim
