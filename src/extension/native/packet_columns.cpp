// packet_columns(): a list of telemetry packets as one column per field.
#include <cstring>

#include "extension/entry_point.h"
#include "extension/function_def.h"
#include "extension/native/functions.h"
#include "extension/native/packet_source.h"

namespace tyrn::python::native {
namespace {

constexpr auto PACKET_COLUMNS = function_def(
    "packet_columns", {{"packets"}},
    "The packets' fields as columns: a list of bytearrays in field order, the timestamp\n"
    "as float64 and every other field as float32, in native byte order. Packets of\n"
    "tyrn_client are read directly; other objects through their attributes.");

// Opens the source, makes one bytearray per field sized count times the field's width, then copies
// each packet's field bits into every column at the packet's row. With 3 packets, the timestamp
// column gets 24 bytes and each f32 column 12.
PyObject* packet_columns(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Arguments<PACKET_COLUMNS> arguments;
  if (!arguments.bind(args, nargs, kwnames)) return nullptr;
  PacketSource source;
  if (!source.open(arguments.value<0>())) return nullptr;
  const Py_ssize_t count = source.size();

  // Owned by OwnedObject, so an early return drops the list together with the columns already
  // placed in it.
  OwnedObject columns(PyList_New(static_cast<Py_ssize_t>(FIELD_COUNT)));
  if (columns == nullptr) return nullptr;
  std::array<std::uint8_t*, FIELD_COUNT> out{};
  for (std::size_t field = 0; field < FIELD_COUNT; ++field) {
    const auto bytes = count * static_cast<Py_ssize_t>(kind_width(field_kind(field)));
    // A null source leaves the bytes unset. Every byte is written below, since each row writes
    // every field; count 0 gives empty bytearrays.
    PyObject* column = PyByteArray_FromStringAndSize(nullptr, bytes);
    if (column == nullptr) return nullptr;
    PyList_SET_ITEM(columns.get(), static_cast<Py_ssize_t>(field), column);  // steals column
    out[field] = reinterpret_cast<std::uint8_t*>(PyByteArray_AS_STRING(column));
  }
  core::TYRNDataPacket packet;
  for (Py_ssize_t index = 0; index < count; ++index) {
    // The source has already set the exception; the partly filled columns go with the list.
    if (!source.read(index, packet)) return nullptr;
    for (std::size_t field = 0; field < FIELD_COUNT; ++field) {
      const std::uint64_t bits = field_bits(packet, field);
      const std::size_t width = kind_width(field_kind(field));
      // For f32 fields field_bits returns the 32 bits in the low half. Copying bits rather than
      // converting values keeps NaN payloads as they were.
      if (width == 4) {
        const auto narrow = static_cast<std::uint32_t>(bits);
        std::memcpy(out[field] + index * 4, &narrow, 4);
      } else {
        std::memcpy(out[field] + index * 8, &bits, 8);
      }
    }
  }
  return columns.release();
}

const PyMethodDef FUNCTIONS[] = {
    method<packet_columns, PACKET_COLUMNS>(),
};

}  // namespace

std::span<const PyMethodDef> packet_column_functions() {
  return FUNCTIONS;
}

}  // namespace tyrn::python::native
