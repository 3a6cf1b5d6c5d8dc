// Parses arbitrary bytes as one frame: never crashes, reports the failure of the first check
// that does not hold, and a parsed frame serialises back to exactly the input.
#include <algorithm>
#include <variant>

#include "core/framed_packet.h"
#include "core/tyrn_packets.h"
#include "fuzz_input.h"

using namespace tyrn;

namespace {

void check_error(const core::FrameError& error, std::size_t size) {
  fuzz::check(std::holds_alternative<core::TooShort>(error) == (size < core::FRAME_OVERHEAD),
              "TooShort exactly for inputs under 10 bytes");
  if (const auto* mismatch = std::get_if<core::LengthMismatch>(&error)) {
    fuzz::check(mismatch->got == size && mismatch->expected != size, "LengthMismatch fields");
  }
  if (const auto* bad = std::get_if<core::BadCrc>(&error)) {
    fuzz::check(bad->expected != bad->got, "BadCrc fields differ");
  }
  fuzz::check(!core::to_debug_string(error).empty(), "debug text");
}

void check_frame(const core::FramedPacket& frame, core::ByteView input) {
  fuzz::check(std::ranges::equal(frame.to_bytes(), input), "to_bytes reproduces the parsed bytes");
  fuzz::check(frame.crc == core::compute_crc(frame.header, frame.identifier, frame.payload),
              "verified checksum");
  // The decoders must accept any payload a valid frame can carry.
  const fuzz::HeapCopy payload(frame.payload);
  if (const auto values = core::decode_data_packet(payload.view())) {
    core::OrientationState state = core::OrientationState::Undetermined;
    core::derive_packet(*values, state);
  }
  core::decode_response(frame.identifier, payload.view());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::HeapCopy input({data, size});
  const auto frame = core::FramedPacket::from_bytes(input.view());
  if (frame) {
    check_frame(*frame, input.view());
    return 0;
  }
  check_error(frame.error(), size);
  // The fuzzer cannot guess a checksum, so a frame whose checksum alone is wrong is parsed again
  // with the one the error reports as computed: the decoders and the round trip then see every
  // well-formed input, and a wrong computed value in the error shows.
  if (const auto* bad = std::get_if<core::BadCrc>(&frame.error())) {
    const std::span<std::uint8_t> bytes = input.bytes();
    bytes[size - 2] = static_cast<std::uint8_t>(bad->expected);
    bytes[size - 1] = static_cast<std::uint8_t>(bad->expected >> 8);
    const auto repaired = core::FramedPacket::from_bytes(input.view());
    fuzz::check(repaired.has_value(), "the computed checksum in BadCrc is the frame's");
    check_frame(*repaired, input.view());
  }
  return 0;
}
