// Telemetry packets out of Python objects. A tyrn_client.TYRNDataPacket is copied through
// the packet interface tyrn_client exports (packet_api.h); any other object is read
// through its attributes, named as in TYRNDataPacket.__struct_fields__.
#pragma once

#include "extension/python_api.h"

#include <array>

#include "core/tyrn_packets.h"
#include "extension/native/telemetry_columns.h"
#include "extension/packet_api.h"

namespace tyrn::python::native {

class PacketSource {
 public:
  // Takes `packets` (any iterable) as a tuple. False with an exception set: ImportError
  // when tyrn_client's packet interface is missing or of another version.
  bool open(PyObject* packets);

  Py_ssize_t size() const;
  // Reads item `index`; false with a TypeError naming the item when it is not a packet.
  bool read(Py_ssize_t index, core::TYRNDataPacket& packet);

 private:
  bool read_attributes(PyObject* item, Py_ssize_t index, core::TYRNDataPacket& packet);

  // A tuple is never resized, so reading it needs no lock on a free-threaded interpreter
  // even while another thread changes the list it was made from.
  OwnedObject items_;
  const PacketApi* api_ = nullptr;
  std::array<OwnedObject, FIELD_COUNT> names_;
};

}  // namespace tyrn::python::native
