// Shared helpers of the fuzz targets.
#pragma once

#include <sanitizer/asan_interface.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>

#include "core/utils.h"

namespace tyrn::fuzz {

// A private heap copy of exactly `bytes.size()` bytes, so a read past the end is an
// AddressSanitizer finding instead of a read into the fuzzer's larger buffer. Filled with
// memcpy: under the sanitizers a std::vector range copy is an instrumented byte loop.
class HeapCopy {
 public:
  explicit HeapCopy(std::span<const std::uint8_t> bytes)
      : bytes_(std::make_unique_for_overwrite<std::uint8_t[]>(bytes.size())), size_(bytes.size()) {
    if (size_ != 0) std::memcpy(bytes_.get(), bytes.data(), size_);
  }

  core::ByteView view() const { return {bytes_.get(), size_}; }
  std::span<std::uint8_t> bytes() { return {bytes_.get(), size_}; }

 private:
  std::unique_ptr<std::uint8_t[]> bytes_;
  std::size_t size_;
};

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

  // Calls `feed` with each piece of `stream` in turn. Only the piece being fed is addressable,
  // so reading past its end, or keeping a view of an earlier piece, is a finding as with a heap
  // copy of its own, without an allocation per piece. Before the piece, AddressSanitizer can
  // only poison whole 8-byte granules (the copy starts on one, as every heap block does), so
  // up to 7 bytes of the previous piece stay readable.
  template <class Feed>
  void for_each_piece(const HeapCopy& stream, Feed&& feed) const {
    const core::ByteView bytes = stream.view();
    ASAN_POISON_MEMORY_REGION(bytes.data(), bytes.size());
    std::size_t offset = 0;
    for (std::size_t k = 0; offset < bytes.size(); ++k) {
      const std::size_t want = pattern.empty() ? bytes.size() : pattern[k % pattern.size()] + 1u;
      const std::size_t take = std::min(want, bytes.size() - offset);
      ASAN_UNPOISON_MEMORY_REGION(bytes.data() + offset, take);
      feed(bytes.subspan(offset, take));
      const std::size_t granule_start = offset & ~std::size_t{7};
      ASAN_POISON_MEMORY_REGION(bytes.data() + granule_start, offset + take - granule_start);
      offset += take;
    }
    ASAN_UNPOISON_MEMORY_REGION(bytes.data(), bytes.size());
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
