// Telemetry data frames as the board sends them.
//
// Threads: a pure function; reentrant, any thread.
#pragma once

#include <cstdint>

#include "core/framed_packet.h"
#include "core/tyrn_packets.h"

namespace tyrn::sim {

// A data frame; the identifier, which hosts do not examine, carries a wrapping sequence
// number so that a test can see which frames went missing.
core::FramedPacket make_data_frame(const core::DataPacketValues& values, std::uint16_t sequence);

}  // namespace tyrn::sim
