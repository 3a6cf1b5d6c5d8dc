// The module's classes, created once per process during the module's initialisation.
//
// Threads: filled once while the module initialises (under the import lock), read
// from any thread afterwards.
#pragma once

#include "extension/python_api.h"

namespace tyrn::python {

// Strong references held for the life of the process.
struct ModuleTypes {
  PyTypeObject* client = nullptr;
  PyTypeObject* mock_handle = nullptr;
  PyTypeObject* data_packet = nullptr;
  PyTypeObject* device_protocol = nullptr;
  PyTypeObject* device_info = nullptr;
  PyTypeObject* device_config = nullptr;
  PyTypeObject* calibration_values = nullptr;
};

ModuleTypes& module_types();

}  // namespace tyrn::python
