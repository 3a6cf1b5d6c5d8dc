// Parses arbitrary bytes as a log record area, once in one chunk and once in chunks whose
// sizes come from the input; both must give the same frames, delays and end state.
#include <bit>
#include <cmath>

#include "core/log_parsing.h"
#include "fuzz_input.h"

using namespace tyrn;

namespace {

// Field by field, the delay by its bits: the same wire bytes and exactly the same delay.
bool same_record(const core::MockRecord& a, const core::MockRecord& b) {
  return a.frame.header == b.frame.header && a.frame.identifier == b.frame.identifier &&
         a.frame.crc == b.frame.crc && a.frame.payload == b.frame.payload &&
         std::bit_cast<std::uint64_t>(a.delay) == std::bit_cast<std::uint64_t>(b.delay);
}

// Takes what the chunked parser has ready and checks each record against the next one the
// one-shot parser queued, so neither run's records are copied anywhere.
void expect_same_records(core::LogParser& chunked, core::LogParser& one_shot) {
  while (const auto record = chunked.next_record()) {
    const auto expected = one_shot.next_record();
    fuzz::check(expected && same_record(*record, *expected), "same frames and delays in chunks");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fuzz::Pieces pieces = fuzz::Pieces::split(data, size);
  const fuzz::HeapCopy area(pieces.data);

  core::LogParser one_shot;
  one_shot.feed(area.view());
  for (const core::MockRecord& record : one_shot.output()) {
    fuzz::check(record.frame.header == core::HEADER_MOCK, "mock header");
    fuzz::check(record.delay >= 0.0 && std::isfinite(record.delay), "delay is a forward time");
  }
  if (!one_shot.output().empty()) {
    fuzz::check(std::bit_cast<std::uint64_t>(one_shot.output().front().delay) == 0,
                "first delay is 0");
  }

  core::LogParser many_chunks;
  pieces.for_each_piece(area, [&](core::ByteView chunk) {
    many_chunks.feed(chunk);
    expect_same_records(many_chunks, one_shot);
  });

  fuzz::check(!one_shot.next_record(), "same frames and delays in chunks");
  fuzz::check(many_chunks.finished() == one_shot.finished(), "same end state in chunks");
  return 0;
}
