/*
 * Creates a named symbolic link to a target and removes it when the owning object goes away.
 * create refuses a path that holds anything other than a symbolic link. It builds the link under a
 * temporary name carrying the process id and renames it into place, unlinking the temporary if the
 * rename fails. Moves hand over the path and target and leave the source empty, so only one object
 * ever removes the link.
 */
#include "sim/device_link.h"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

namespace tyrn::sim {

namespace {

std::string system_error(const std::string& what) {
  return what + ": " + std::strerror(errno);
}

}  // namespace

std::expected<DeviceLink, std::string> DeviceLink::create(const std::string& link_path,
                                                          const std::string& target) {
  struct stat existing {};
  // lstat examines the link itself rather than what it points to, and a path that does not exist
  // makes lstat fail, which is allowed.
  if (::lstat(link_path.c_str(), &existing) == 0 && !S_ISLNK(existing.st_mode)) {
    return std::unexpected(link_path + " exists and is not a symbolic link");
  }
  // Built beside the final name and renamed over it, so a client never sees the name missing.
  const std::string temporary = link_path + ".tmp." + std::to_string(::getpid());
  ::unlink(temporary.c_str());
  if (::symlink(target.c_str(), temporary.c_str()) != 0) {
    return std::unexpected(system_error("symlink " + temporary));
  }
  if (::rename(temporary.c_str(), link_path.c_str()) != 0) {
    std::string error = system_error("rename to " + link_path);
    ::unlink(temporary.c_str());
    return std::unexpected(std::move(error));
  }
  return DeviceLink(link_path, target);
}

DeviceLink::DeviceLink(DeviceLink&& other) noexcept
    : link_path_(std::exchange(other.link_path_, {})), target_(std::exchange(other.target_, {})) {}

DeviceLink& DeviceLink::operator=(DeviceLink&& other) noexcept {
  if (this != &other) {
    // The link this object holds is removed before the other's is taken over.
    remove();
    link_path_ = std::exchange(other.link_path_, {});
    target_ = std::exchange(other.target_, {});
  }
  return *this;
}

DeviceLink::~DeviceLink() {
  remove();
}

void DeviceLink::remove() {
  if (link_path_.empty()) return;
  std::array<char, 4096> current{};
  const ssize_t length = ::readlink(link_path_.c_str(), current.data(), current.size() - 1);
  // readlink adds no terminator, so the string is built from the returned length; the link is
  // unlinked only while it still reads back as the recorded target.
  if (length >= 0 && std::string(current.data(), static_cast<std::size_t>(length)) == target_) {
    ::unlink(link_path_.c_str());
  }
  // Cleared whether or not anything was unlinked, so a second call, or the destructor after a
  // move, does nothing.
  link_path_.clear();
}

}  // namespace tyrn::sim
