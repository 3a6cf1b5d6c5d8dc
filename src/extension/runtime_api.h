// The tables tyrn_client lends tyrn._native through capsules of its private runtime module
// (packet_api.h, telemetry_signal_api.h). Each begins with a stamp of the build that made
// it, and tyrn._native checks the stamp before it calls anything, so a tyrn_client and a
// tyrn from different builds fail with an ImportError rather than read a layout they do
// not share.
//
// Threads: the tables are static and read-only; importing runs with the interpreter
// attached.
#pragma once

#include "extension/python_api.h"

#include <cstdint>

namespace tyrn::python {

struct ApiStamp {
  std::uint32_t version;     // raised with every change to the table's meaning
  std::uint32_t table_size;  // sizeof the table
  std::uint32_t data_size;   // sizeof what the table's functions hand over

  friend bool operator==(const ApiStamp&, const ApiStamp&) = default;
};

// The table `Api` from its capsule, stamped as this build expects (`Api::CAPSULE`,
// `Api::NAME`, `Api::expected_stamp()`); null with ImportError set otherwise.
template <class Api>
const Api* import_runtime_api() {
  // Importing tyrn_client makes its runtime module, where the capsules live.
  OwnedObject module(PyImport_ImportModule("tyrn_client"));
  if (module == nullptr) return nullptr;
  const auto* api = static_cast<const Api*>(PyCapsule_Import(Api::CAPSULE, 0));
  if (api == nullptr) {
    PyObject* cause = take_raised_exception();
    PyErr_Format(PyExc_ImportError,
                 "tyrn._native cannot use tyrn_client: it exports no %s; install tyrn_client "
                 "and tyrn from one build",
                 Api::NAME);
    PyObject* raised = take_raised_exception();
    PyException_SetCause(raised, cause);  // steals cause
    restore_raised_exception(raised);
    return nullptr;
  }
  const ApiStamp expected = Api::expected_stamp();
  if (api->stamp != expected) {
    PyErr_Format(PyExc_ImportError,
                 "tyrn._native cannot use tyrn_client's %s: it is version %u (%u bytes, data of "
                 "%u), this build needs version %u (%u bytes, data of %u); install tyrn_client "
                 "and tyrn from one build",
                 Api::NAME, api->stamp.version, api->stamp.table_size, api->stamp.data_size,
                 expected.version, expected.table_size, expected.data_size);
    return nullptr;
  }
  return api;
}

}  // namespace tyrn::python
