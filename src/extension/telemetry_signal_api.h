// How tyrn._native reaches the telemetry signal of a TYRNClient without tyrn_client growing
// an attribute: tyrn_client puts a capsule holding the function below into its private
// runtime module, and tyrn._native imports it from there.
//
// Threads: the function runs with the interpreter attached, on the client's owner thread
// (it fails like any method elsewhere); the signal it hands out may then go to any thread.
#pragma once

#include "extension/python_api.h"

#include <memory>

#include "client/ready_signal.h"

namespace tyrn::python {

inline constexpr const char* TELEMETRY_SIGNAL_CAPSULE = "tyrn_client_runtime._telemetry_signal";

struct TelemetrySignalApi {
  // Puts the signal of `client` into `out`; false with an exception set when `client` is
  // no TYRNClient or is called from another thread than its own.
  bool (*signal_of)(PyObject* client, std::shared_ptr<client::ReadySignal>& out);
};

}  // namespace tyrn::python
