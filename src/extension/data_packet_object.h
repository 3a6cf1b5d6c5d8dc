// TYRNDataPacket: one telemetry sample as an immutable Python object holding the 23
// fields of the record in their native widths.
//
// Threads: packet objects are immutable and may be read from any thread; the
// free list of their memory is behind a process lock.
#pragma once

#include "extension/python_api.h"

#include <deque>

#include "core/tyrn_packets.h"

namespace tyrn::python {

// Creates the class with its `__struct_fields__` list; new reference or null.
PyTypeObject* create_data_packet_type();

// Puts the capsule of packet_api.h into the runtime module; false with an exception set.
bool add_packet_api_capsule();

// A new list with one packet object per record, in order.
PyObject* new_data_packet_list(const std::deque<core::TYRNDataPacket>& packets);

}  // namespace tyrn::python
