// The payload of a telemetry data frame: 18 little-endian values in 76 bytes.
//
// Threads: pure functions; reentrant, any thread.
#pragma once

#include <cstdint>

#include "core/framed_packet.h"
#include "core/tyrn_packets.h"

namespace tyrn::sim {

core::Bytes encode_data_payload(const core::DataPacketValues& values);

// A data frame; the identifier, which hosts do not examine, carries a wrapping sequence
// number so that a test can see which frames went missing.
core::FramedPacket make_data_frame(const core::DataPacketValues& values, std::uint16_t sequence);

}  // namespace tyrn::sim
