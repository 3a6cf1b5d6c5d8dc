// Parses arbitrary bytes as a log record area, once in one chunk and once in chunks whose
// sizes come from the input; both must give the same frames, delays and end state.
#include <bit>
#include <cmath>

#include "core/log_parsing.h"
#include "fuzz_input.h"

using namespace tyrn;

namespace {

struct Outcome {
  std::vector<core::Bytes> frames;
  std::vector<std::uint64_t> delay_bits;
  bool finished = false;
};

void drain(core::LogParser& parser, Outcome& outcome) {
  while (auto record = parser.next_record()) {
    fuzz::check(record->frame.header == core::HEADER_MOCK, "mock header");
    fuzz::check(record->delay >= 0.0 && std::isfinite(record->delay), "delay is a forward time");
    outcome.frames.push_back(record->frame.to_bytes());
    outcome.delay_bits.push_back(std::bit_cast<std::uint64_t>(record->delay));
  }
  outcome.finished = parser.finished();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fuzz::Pieces pieces = fuzz::Pieces::split(data, size);

  Outcome whole;
  core::LogParser one_shot;
  one_shot.feed(fuzz::heap_copy(pieces.data));
  drain(one_shot, whole);

  Outcome chunked;
  core::LogParser many_chunks;
  pieces.for_each_piece(pieces.data, [&](core::ByteView chunk) {
    many_chunks.feed(chunk);
    drain(many_chunks, chunked);
  });

  fuzz::check(whole.frames == chunked.frames, "same frames in chunks");
  fuzz::check(whole.delay_bits == chunked.delay_bits, "same delays in chunks");
  fuzz::check(whole.finished == chunked.finished, "same end state in chunks");
  if (!whole.delay_bits.empty()) fuzz::check(whole.delay_bits.front() == 0, "first delay is 0");
  return 0;
}
