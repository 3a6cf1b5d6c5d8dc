/*
 * Fills core::TYRNDataPacket records from Python objects for the column and message functions.
 * open() turns the given iterable into a tuple and imports tyrn_client's packet interface; it must
 * succeed before size() or read() is called. read() hands each item to that interface first and
 * falls back to reading attributes. The field-name strings for that fallback are created on first
 * use and kept in names_ for the source's later items.
 */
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
    // static_cast<float> rounds the double to f32. bit_cast then passes its 32 bits as the low
    // half of the 64-bit argument, which set_field_bits narrows back.
    set_field_bits(packet, field, std::bit_cast<std::uint32_t>(static_cast<float>(value)));
  }
}

}  // namespace

bool PacketSource::open(PyObject* packets) {
  items_.reset(PySequence_Tuple(packets));
  if (items_ == nullptr) {
    // Only a TypeError, meaning the object cannot be iterated, is replaced by a message naming the
    // argument's type; other errors raised while iterating pass through unchanged.
    if (PyErr_ExceptionMatches(PyExc_TypeError)) {
      PyErr_Clear();
      PyErr_Format(PyExc_TypeError, "packets must be an iterable of packets, not %s",
                   Py_TYPE(packets)->tp_name);
    }
    return false;
  }
  // On failure api_ stays null, so read() must not follow an open() that returned false.
  api_ = import_runtime_api<PacketApi>();
  return api_ != nullptr;
}

Py_ssize_t PacketSource::size() const {
  return PyTuple_GET_SIZE(items_.get());
}

bool PacketSource::read(Py_ssize_t index, core::TYRNDataPacket& packet) {
  // The index must lie in 0..size()-1, because PyTuple_GET_ITEM does no bounds check.
  PyObject* item = PyTuple_GET_ITEM(items_.get(), index);  // borrowed from the tuple
  // When read_packet answers false, the same item goes on to the attribute path.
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
    // -1.0 is both a real value and PyFloat_AsDouble's error marker, so PyErr_Occurred() tells
    // them apart. A missing attribute and a non-number both end in the same TypeError.
    double number = value != nullptr ? PyFloat_AsDouble(value.get()) : -1.0;
    if (value == nullptr || (number == -1.0 && PyErr_Occurred())) {
      // The original exception becomes the __cause__ of the new TypeError, so the traceback still
      // shows why the attribute failed.
      PyObject* cause = take_raised_exception();
      PyErr_Format(PyExc_TypeError, "packets[%zd] is not a telemetry packet: %s has no number '%U'",
                   index, Py_TYPE(item)->tp_name, names_[field].get());
      PyObject* raised = take_raised_exception();
      PyException_SetCause(raised, cause);  // steals cause
      restore_raised_exception(raised);
      return false;
    }
    // On failure part-way through, the packet holds a mix of new and old fields, so the caller
    // must discard it.
    set_field(packet, field, number);
  }
  return true;
}

}  // namespace tyrn::python::native
