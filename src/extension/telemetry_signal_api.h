// How tyrn._native reaches the telemetry signal of a TYRNClient without tyrn_client growing
// an attribute: tyrn_client puts a capsule holding the table below into its private
// runtime module, and tyrn._native imports it from there (runtime_api.h checks its stamp).
//
// Threads: the function runs with the interpreter attached, on the client's owner thread
// (it fails like any method elsewhere); the signal it hands out may then go to any thread.
#pragma once

#include "extension/python_api.h"

#include <memory>

#include "client/ready_signal.h"
#include "extension/runtime_api.h"

namespace tyrn::python {

struct TelemetrySignalApi {
  static constexpr const char* CAPSULE = "tyrn_client_runtime._telemetry_signal";
  static constexpr const char* NAME = "telemetry signal interface";
  // Raised with every change to the table.
  static constexpr ApiStamp expected_stamp() {
    return ApiStamp{1, sizeof(TelemetrySignalApi), sizeof(std::shared_ptr<client::ReadySignal>)};
  }

  ApiStamp stamp;
  // Puts the signal of `client` into `out`; false with an exception set when `client` is
  // no TYRNClient or is called from another thread than its own.
  bool (*signal_of)(PyObject* client, std::shared_ptr<client::ReadySignal>& out);
};

}  // namespace tyrn::python
