// How tyrn._native reads tyrn_client's telemetry packets without knowing their object
// layout: tyrn_client puts a capsule holding the table below into its private runtime
// module, and tyrn._native imports it from there and checks its version first.
//
// Threads: the table is static and read-only; `read_packet` runs with the interpreter
// attached on any thread (packets are immutable).
#pragma once

#include "extension/python_api.h"

#include <cstdint>

#include "core/tyrn_packets.h"

namespace tyrn::python {

inline constexpr const char* PACKET_API_CAPSULE = "tyrn_client_runtime._packet_api";

// Raised with every change to PacketApi or to the record it copies.
inline constexpr std::uint32_t PACKET_API_VERSION = 1;

struct PacketApi {
  // PACKET_API_VERSION and the sizes of the table and of the record, as the build that made
  // the table saw them; a reader built otherwise must not call the function below.
  std::uint32_t version;
  std::uint32_t table_size;
  std::uint32_t record_size;
  // Copies the record of `object` into `out` when `object` is a tyrn_client.TYRNDataPacket;
  // false, with no exception set, for any other object.
  bool (*read_packet)(PyObject* object, core::TYRNDataPacket& out);
};

inline constexpr PacketApi packet_api_of_this_build(bool (*read_packet)(PyObject*,
                                                                        core::TYRNDataPacket&)) {
  return PacketApi{PACKET_API_VERSION, sizeof(PacketApi), sizeof(core::TYRNDataPacket),
                   read_packet};
}

}  // namespace tyrn::python
