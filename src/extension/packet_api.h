// How tyrn._native reads tyrn_client's telemetry packets without knowing their object
// layout: tyrn_client puts a capsule holding the table below into its private runtime
// module, and tyrn._native imports it from there (runtime_api.h checks its stamp).
//
// Threads: `read_packet` runs with the interpreter attached on any thread (packets are
// immutable).
#pragma once

#include "extension/python_api.h"

#include "core/tyrn_packets.h"
#include "extension/runtime_api.h"

namespace tyrn::python {

struct PacketApi {
  static constexpr const char* CAPSULE = "tyrn_client_runtime._packet_api";
  static constexpr const char* NAME = "packet interface";
  // Raised with every change to the table or to the record it copies.
  static constexpr ApiStamp expected_stamp() {
    return ApiStamp{1, sizeof(PacketApi), sizeof(core::TYRNDataPacket)};
  }

  ApiStamp stamp;
  // Copies the record of `object` into `out` when `object` is a tyrn_client.TYRNDataPacket;
  // false, with no exception set, for any other object.
  bool (*read_packet)(PyObject* object, core::TYRNDataPacket& out);
};

}  // namespace tyrn::python
