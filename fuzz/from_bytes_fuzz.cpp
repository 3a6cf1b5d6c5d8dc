// Parses arbitrary bytes as one frame: never crashes, reports the failure of the first check
// that does not hold, and a parsed frame serialises back to exactly the input.
#include <algorithm>
#include <variant>

#include "core/framed_packet.h"
#include "core/tyrn_packets.h"
#include "fuzz_input.h"

using namespace tyrn;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fuzz::HeapCopy input({data, size});
  const auto frame = core::FramedPacket::from_bytes(input.view());
  if (!frame) {
    const core::FrameError& error = frame.error();
    fuzz::check(std::holds_alternative<core::TooShort>(error) == (size < core::FRAME_OVERHEAD),
                "TooShort exactly for inputs under 10 bytes");
    if (const auto* mismatch = std::get_if<core::LengthMismatch>(&error)) {
      fuzz::check(mismatch->got == size && mismatch->expected != size, "LengthMismatch fields");
    }
    if (const auto* bad = std::get_if<core::BadCrc>(&error)) {
      fuzz::check(bad->expected != bad->got, "BadCrc fields differ");
    }
    fuzz::check(!core::to_debug_string(error).empty(), "debug text");
    return 0;
  }
  fuzz::check(std::ranges::equal(frame->to_bytes(), input.view()),
              "to_bytes reproduces the parsed bytes");
  fuzz::check(frame->crc == core::compute_crc(frame->header, frame->identifier, frame->payload),
              "verified checksum");
  // The decoders must accept any payload a valid frame can carry.
  const fuzz::HeapCopy payload(frame->payload);
  if (const auto values = core::decode_data_packet(payload.view())) {
    core::OrientationState state = core::OrientationState::Undetermined;
    core::derive_packet(*values, state);
  }
  core::decode_response(frame->identifier, payload.view());
  return 0;
}
