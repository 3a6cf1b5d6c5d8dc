// Shared helpers of the fuzz targets.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <vector>

#include "core/utils.h"

namespace tyrn::fuzz {

// A private heap copy of exactly `bytes.size()` bytes, so a read past the end is an
// AddressSanitizer finding instead of a read into the fuzzer's larger buffer.
inline core::Bytes heap_copy(std::span<const std::uint8_t> bytes) {
  return core::Bytes(bytes.begin(), bytes.end());
}

// Splits the input into a piece-size pattern and the data: the first byte tells how many of
// the following bytes (1 to 8) form the pattern; each pattern byte b means a piece of b + 1
// bytes, the pattern repeating until the data runs out.
struct Pieces {
  std::span<const std::uint8_t> pattern;
  std::span<const std::uint8_t> data;

  static Pieces split(const std::uint8_t* input, std::size_t size) {
    if (size == 0) return {};
    const std::span<const std::uint8_t> all(input, size);
    const std::size_t pattern_size = std::min<std::size_t>(1 + all[0] % 8, size - 1);
    return {all.subspan(1, pattern_size), all.subspan(1 + pattern_size)};
  }

  // Calls `feed` with a heap copy of each piece of `bytes` in turn.
  template <class Feed>
  void for_each_piece(std::span<const std::uint8_t> bytes, Feed&& feed) const {
    std::size_t offset = 0;
    for (std::size_t k = 0; offset < bytes.size(); ++k) {
      const std::size_t want = pattern.empty() ? bytes.size() : pattern[k % pattern.size()] + 1u;
      const std::size_t take = std::min(want, bytes.size() - offset);
      const core::Bytes piece = heap_copy(bytes.subspan(offset, take));
      feed(core::ByteView(piece));
      offset += take;
    }
  }
};

[[noreturn]] inline void fail(const char* what) {
  std::fprintf(stderr, "fuzz check failed: %s\n", what);
  std::abort();
}

inline void check(bool condition, const char* what) {
  if (!condition) fail(what);
}

}  // namespace tyrn::fuzz
