// A symbolic link to the pty slave under a stable name, removed again when the simulator ends.
//
// Threads: the simulator runs on one thread; the link is made and removed by the main thread.
#pragma once

#include <expected>
#include <string>

namespace tyrn::sim {

class DeviceLink {
 public:
  // Points `link_path` at `target`. An existing symbolic link there is replaced atomically;
  // anything else at that path is left alone and reported as an error.
  static std::expected<DeviceLink, std::string> create(const std::string& link_path,
                                                       const std::string& target);

  DeviceLink(DeviceLink&& other) noexcept;
  DeviceLink& operator=(DeviceLink&& other) noexcept;
  DeviceLink(const DeviceLink&) = delete;
  DeviceLink& operator=(const DeviceLink&) = delete;
  // Removes the link if it still points at our slave (another simulator may have taken it).
  ~DeviceLink();

 private:
  DeviceLink(std::string link_path, std::string target)
      : link_path_(std::move(link_path)), target_(std::move(target)) {}
  void remove();

  std::string link_path_;
  std::string target_;
};

}  // namespace tyrn::sim
