/*
 * Builds outgoing telemetry data frames from packet values, stamping each with the caller's
 * sequence number.
 */
#include "sim/telemetry_encoder.h"

namespace tyrn::sim {

core::FramedPacket make_data_frame(const core::DataPacketValues& values, std::uint16_t sequence) {
  return core::FramedPacket::make(core::HEADER_DATA, sequence, core::encode_data_payload(values));
}

}  // namespace tyrn::sim
