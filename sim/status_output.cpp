#include "sim/status_output.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "client/fd.h"

namespace tyrn::sim {

namespace {

std::string system_error(const std::string& what) {
  return what + ": " + std::strerror(errno);
}

std::expected<void, std::string> write_all(int fd, const std::string& text) {
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t count = ::write(fd, text.data() + written, text.size() - written);
    if (count < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(system_error("write status"));
    }
    written += static_cast<std::size_t>(count);
  }
  return {};
}

}  // namespace

StatusOutput::StatusOutput(std::optional<std::string> path) : path_(std::move(path)) {
  if (!path_) stderr_.emplace(StderrWriter::open());
}

std::expected<void, std::string> StatusOutput::replace_file(const std::string& text) {
  // A temporary file beside it, then a rename, so a reader never sees half a report. A fresh
  // regular file takes the write at once even if the path itself names a FIFO.
  const std::string temporary = *path_ + ".tmp." + std::to_string(::getpid());
  {
    client::Fd file(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!file) return std::unexpected(system_error("open " + temporary));
    if (auto written = write_all(file.get(), text); !written) {
      ::unlink(temporary.c_str());
      return written;
    }
  }
  if (::rename(temporary.c_str(), path_->c_str()) != 0) {
    std::string error = system_error("rename to " + *path_);
    ::unlink(temporary.c_str());
    return std::unexpected(std::move(error));
  }
  return {};
}

std::expected<void, std::string> StatusOutput::publish(const std::string& line) {
  if (path_) {
    auto replaced = replace_file(line + "\n");
    if (!replaced) ++dropped_;
    return replaced;
  }
  flush();
  if (!unfinished_.empty()) {
    ++dropped_;
    return {};
  }
  const std::string text = line + "\n";
  auto written = stderr_->write_some(text);
  if (!written || *written == 0) {
    ++dropped_;
    return {};
  }
  unfinished_ = text.substr(*written);
  return {};
}

void StatusOutput::flush() {
  if (unfinished_.empty()) return;
  auto written = stderr_->write_some(unfinished_);
  if (!written) {
    // Standard error broke: nobody is left to read the rest.
    unfinished_.clear();
    return;
  }
  unfinished_.erase(0, *written);
}

std::expected<void, std::string> StatusOutput::publish_last(
    const std::string& line, std::chrono::steady_clock::duration patience) {
  if (path_) return publish(line);
  const auto deadline = std::chrono::steady_clock::now() + patience;
  flush_until(deadline);
  if (!unfinished_.empty()) {
    ++dropped_;
    return {};
  }
  unfinished_ = line + "\n";
  flush_until(deadline);
  return {};
}

void StatusOutput::flush_until(std::chrono::steady_clock::time_point deadline) {
  flush();
  // The clock is checked as well: a terminal may poll writable and still take nothing.
  while (!unfinished_.empty() && std::chrono::steady_clock::now() < deadline &&
         stderr_->wait_writable(deadline)) {
    flush();
  }
}

}  // namespace tyrn::sim
