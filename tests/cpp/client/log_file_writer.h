// Writes recorded log files for the mock streaming tests and benchmarks: a 286-byte header
// and typed, timestamped records, with padding and an end marker where asked.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/log_parsing.h"
#include "core/utils.h"

namespace tyrn::client::stream_testing {

// Body length of each record type.
inline std::size_t record_body_length(char type) {
  const std::size_t length = core::log_record_body_length(static_cast<std::uint8_t>(type));
  if (length == 0) throw std::invalid_argument("not a record type");
  return length;
}

class LogFileWriter {
 public:
  // The header bytes are 0, 1, 2, ... (mod 251) so that a shifted or cut copy shows.
  LogFileWriter() {
    for (std::size_t i = 0; i < core::LOG_HEADER_SIZE; ++i) {
      bytes_.push_back(static_cast<std::uint8_t>(i % 251));
    }
  }

  // A record whose body bytes are `seed`, `seed + 1`, ...
  LogFileWriter& record(char type, std::uint32_t timestamp, std::uint8_t seed = 1) {
    bytes_.push_back(static_cast<std::uint8_t>(type));
    core::write_u32_le(bytes_, timestamp);
    for (std::size_t i = 0; i < record_body_length(type); ++i) {
      bytes_.push_back(static_cast<std::uint8_t>(seed + i));
    }
    return *this;
  }

  // `count` records of the types A, B, I, M in turn, `interval_ticks` apart from `start`.
  LogFileWriter& records(std::size_t count, std::uint32_t interval_ticks, std::uint32_t start = 0) {
    static constexpr char types[] = {'A', 'B', 'I', 'M'};
    for (std::size_t i = 0; i < count; ++i) {
      record(types[i % 4], start + static_cast<std::uint32_t>(i) * interval_ticks,
             static_cast<std::uint8_t>(i));
    }
    return *this;
  }

  LogFileWriter& zeros(std::size_t count) {
    bytes_.insert(bytes_.end(), count, 0);
    return *this;
  }

  const core::Bytes& bytes() const { return bytes_; }
  core::ByteView header() const { return core::ByteView(bytes_).first(core::LOG_HEADER_SIZE); }

  void write_to(const std::filesystem::path& path) const {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes_.data()),
              static_cast<std::streamsize>(bytes_.size()));
    if (!out) throw std::runtime_error("cannot write " + path.string());
  }

 private:
  core::Bytes bytes_;
};

// A fresh directory under the system's temporary directory, removed with its contents.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tyrn-logs-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace tyrn::client::stream_testing
