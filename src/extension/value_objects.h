// The value classes: DeviceProtocol, DeviceInfo, DeviceConfig, CalibrationValues.
// DeviceInfo, DeviceConfig and CalibrationValues own a copy of their record, guarded by
// a borrow flag (reads shared, writes exclusive) because any thread may use them.
//
// Threads: the creators run while the module initialises; objects are then used
// from any thread (see record_object.h).
#pragma once

#include "extension/python_api.h"

#include "core/tyrn_packets.h"

namespace tyrn::python {

// Each creates the class (new reference) or returns null with an exception set. The
// DeviceProtocol members are created once, with their class.
PyTypeObject* create_device_protocol_type();
PyTypeObject* create_device_info_type();
PyTypeObject* create_device_config_type();
PyTypeObject* create_calibration_values_type();

// New objects holding a copy of the record (new references).
PyObject* new_device_protocol(core::DeviceProtocol protocol);
PyObject* new_device_info(const core::DeviceInfo& info);
PyObject* new_device_config(const core::DeviceConfig& config);
PyObject* new_calibration_values(const core::CalibrationValues& values);

// The protocol of a DeviceProtocol object; false (no exception) for any other object.
bool device_protocol_value(PyObject* object, core::DeviceProtocol& out);

}  // namespace tyrn::python
