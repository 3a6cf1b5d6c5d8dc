#include "extension/native/packet_source.h"

#include <bit>

namespace tyrn::python::native {
namespace {

// Sets field `field` of `packet` from a double: the timestamp as it is, the others rounded
// to f32 as the packet's constructor rounds them.
void set_field(core::TYRNDataPacket& packet, std::size_t field, double value) {
  if (field_kind(field) == ColumnKind::Float64) {
    set_field_bits(packet, field, std::bit_cast<std::uint64_t>(value));
  } else {
    set_field_bits(packet, field, std::bit_cast<std::uint32_t>(static_cast<float>(value)));
  }
}

// tyrn_client's packet interface, checked to be the one this build was made against.
// Null with ImportError set otherwise.
const PacketApi* import_packet_api() {
  // Importing tyrn_client makes its runtime module, where the capsule lives.
  OwnedObject module(PyImport_ImportModule("tyrn_client"));
  if (module == nullptr) return nullptr;
  const auto* api = static_cast<const PacketApi*>(PyCapsule_Import(PACKET_API_CAPSULE, 0));
  if (api == nullptr) {
    PyObject* cause = take_raised_exception();
    PyErr_SetString(PyExc_ImportError,
                    "tyrn._native cannot read packets: tyrn_client exports no packet interface; "
                    "install tyrn_client and tyrn from one build");
    PyObject* raised = take_raised_exception();
    PyException_SetCause(raised, cause);  // steals cause
    restore_raised_exception(raised);
    return nullptr;
  }
  const PacketApi expected = packet_api_of_this_build(nullptr);
  if (api->version != expected.version || api->table_size != expected.table_size ||
      api->record_size != expected.record_size) {
    PyErr_Format(PyExc_ImportError,
                 "tyrn._native cannot read packets: tyrn_client's packet interface is version "
                 "%u (%u bytes, records of %u), this build needs version %u (%u bytes, records "
                 "of %u); install tyrn_client and tyrn from one build",
                 api->version, api->table_size, api->record_size, expected.version,
                 expected.table_size, expected.record_size);
    return nullptr;
  }
  return api;
}

}  // namespace

bool PacketSource::open(PyObject* packets) {
  items_.reset(PySequence_Tuple(packets));
  if (items_ == nullptr) {
    if (PyErr_ExceptionMatches(PyExc_TypeError)) {
      PyErr_Clear();
      PyErr_Format(PyExc_TypeError, "packets must be an iterable of packets, not %s",
                   Py_TYPE(packets)->tp_name);
    }
    return false;
  }
  api_ = import_packet_api();
  return api_ != nullptr;
}

Py_ssize_t PacketSource::size() const {
  return PyTuple_GET_SIZE(items_.get());
}

bool PacketSource::read(Py_ssize_t index, core::TYRNDataPacket& packet) {
  PyObject* item = PyTuple_GET_ITEM(items_.get(), index);  // borrowed from the tuple
  if (api_->read_packet(item, packet)) return true;
  return read_attributes(item, index, packet);
}

bool PacketSource::read_attributes(PyObject* item, Py_ssize_t index, core::TYRNDataPacket& packet) {
  for (std::size_t field = 0; field < FIELD_COUNT; ++field) {
    if (names_[field] == nullptr) {
      names_[field].reset(PyUnicode_FromString(core::DATA_PACKET_FIELD_NAMES[field]));
      if (names_[field] == nullptr) return false;
    }
    OwnedObject value(PyObject_GetAttr(item, names_[field].get()));
    double number = value != nullptr ? PyFloat_AsDouble(value.get()) : -1.0;
    if (value == nullptr || (number == -1.0 && PyErr_Occurred())) {
      PyObject* cause = take_raised_exception();
      PyErr_Format(PyExc_TypeError, "packets[%zd] is not a telemetry packet: %s has no number '%U'",
                   index, Py_TYPE(item)->tp_name, names_[field].get());
      PyObject* raised = take_raised_exception();
      PyException_SetCause(raised, cause);  // steals cause
      restore_raised_exception(raised);
      return false;
    }
    set_field(packet, field, number);
  }
  return true;
}

}  // namespace tyrn::python::native
