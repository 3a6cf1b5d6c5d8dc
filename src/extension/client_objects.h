// The service classes: TYRNClient (one connection to a device, real or mock) and
// MockDeviceHandle (the device's side of a mock link). Both are bound to the thread that
// created them.
//
// Threads: every method runs on the owner thread, checked per call.
#pragma once

#include "extension/python_api.h"

#include <memory>

#include "client/mock_serial.h"

namespace tyrn::python {

// Each creates its class; new reference or null with an exception set.
PyTypeObject* create_client_type();
PyTypeObject* create_mock_handle_type();

// A new MockDeviceHandle object owning `handle`, bound to the calling thread.
PyObject* new_mock_handle_object(std::unique_ptr<client::MockDeviceHandle> handle);

// Puts the capsule of telemetry_signal_api.h into the runtime module; false with an
// exception set.
bool add_telemetry_signal_capsule();

}  // namespace tyrn::python
