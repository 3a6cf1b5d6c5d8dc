/*
 * Implements the column buffers and buffer views declared in the header. A ColumnSet starts as
 * zeroed byte vectors, one per column, and is filled through set(). append_to() then grows the
 * caller's bytearrays by those bytes, either for every column or for none. ReadBuffer takes a
 * buffer-protocol view of an input object and checks its item format and length against a column
 * kind. Once open has acquired a view, ReadBuffer releases it in its destructor.
 */
#include "extension/native/telemetry_columns.h"

#include <string_view>
#include <utility>

namespace tyrn::python::native {

// Yields COLUMN_COUNT kinds in column order: Int64 for the host time at 0, Float64 for the
// timestamp at 1, and Float32 for every later column.
std::vector<ColumnKind> recording_column_kinds() {
  std::vector<ColumnKind> kinds;
  for (std::size_t column = 0; column < COLUMN_COUNT; ++column)
    kinds.push_back(column_kind(column));
  return kinds;
}

ColumnSet::ColumnSet(std::vector<ColumnKind> kinds, std::size_t rows)
    : kinds_(std::move(kinds)), data_(kinds_.size()), rows_(rows) {
  for (std::size_t column = 0; column < data_.size(); ++column) {
    // resize value-initializes, so every row starts as zero bits, which decoding relies on for
    // fields a message lacks. With rows = 10, the Int64 and Float64 columns get 80 bytes each and
    // every Float32 column gets 40.
    data_[column].resize(rows * kind_width(kinds_[column]));
  }
}

bool ColumnSet::append_to(PyObject* targets) const {
  // Every target is checked before any is resized, so a type error leaves all bytearrays
  // untouched.
  if (!PyList_Check(targets) || PyList_GET_SIZE(targets) != static_cast<Py_ssize_t>(data_.size())) {
    PyErr_Format(PyExc_TypeError, "columns must be a list of %zu bytearrays", data_.size());
    return false;
  }
  std::vector<PyObject*> arrays;  // borrowed from the list, which the caller holds
  for (std::size_t column = 0; column < data_.size(); ++column) {
    PyObject* array = PyList_GET_ITEM(targets, static_cast<Py_ssize_t>(column));
    // Subclasses are rejected. The size must be a multiple of the width so appended values stay
    // whole: a Float32 column of 10 bytes fails because 10 % 4 = 2.
    if (!PyByteArray_CheckExact(array) ||
        PyByteArray_GET_SIZE(array) % static_cast<Py_ssize_t>(kind_width(kinds_[column])) != 0) {
      PyErr_Format(PyExc_TypeError, "columns[%zu] must be a bytearray of whole values", column);
      return false;
    }
    arrays.push_back(array);
  }
  // Holds the sizes of the columns already grown only, which are the ones the failure path shrinks
  // back.
  std::vector<Py_ssize_t> old_sizes;
  for (std::size_t column = 0; column < data_.size(); ++column) {
    const Py_ssize_t old_size = PyByteArray_GET_SIZE(arrays[column]);
    const auto added = static_cast<Py_ssize_t>(data_[column].size());
    if (PyByteArray_Resize(arrays[column], old_size + added) != 0) {
      // Shrinking back cannot fail, so every column keeps its old length.
      for (std::size_t done = 0; done < old_sizes.size(); ++done)
        PyByteArray_Resize(arrays[done], old_sizes[done]);
      return false;
    }
    old_sizes.push_back(old_size);
    // added is 0 when rows is 0; the resize then keeps the length and the copy is skipped.
    if (added > 0) {
      // The buffer pointer is taken after the resize, since resizing may move the storage.
      std::memcpy(PyByteArray_AS_STRING(arrays[column]) + old_size, data_[column].data(),
                  data_[column].size());
    }
  }
  return true;
}

ReadBuffer::~ReadBuffer() {
  // held_ is set only after a successful PyObject_GetBuffer, so a failed open releases nothing.
  if (held_) PyBuffer_Release(&view_);
}

bool ReadBuffer::open_bytes(PyObject* object, const char* what) {
  // Without PyBUF_FORMAT no format is requested, so any contiguous buffer is accepted; any failure
  // is turned into a TypeError.
  if (PyObject_GetBuffer(object, &view_, PyBUF_C_CONTIGUOUS) != 0) {
    PyErr_Clear();
    PyErr_Format(PyExc_TypeError, "%s must be a bytes-like object, not %s", what,
                 Py_TYPE(object)->tp_name);
    return false;
  }
  held_ = true;
  return true;
}

bool ReadBuffer::open(PyObject* object, const char* what, ColumnKind kind) {
  if (PyObject_GetBuffer(object, &view_, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) != 0) {
    PyErr_Clear();
    PyErr_Format(PyExc_TypeError, "%s must be a buffer of values, not %s", what,
                 Py_TYPE(object)->tp_name);
    return false;
  }
  held_ = true;
  // A null format means unsigned bytes. One leading '<', '=' or '@' is dropped, so 'd', '<d' and
  // '@d' all match Float64.
  std::string_view format = view_.format != nullptr ? view_.format : "B";
  if (!format.empty() && (format[0] == '<' || format[0] == '=' || format[0] == '@'))
    format.remove_prefix(1);
  // Raw byte buffers are accepted for any kind; only their length is checked below.
  const bool raw = format == "B" || format == "b" || format == "c";
  const auto width = static_cast<Py_ssize_t>(kind_width(kind));
  // A typed buffer needs an item size equal to the kind's width and the kind's own letter. Int64
  // also accepts 'l' when its items are 8 bytes.
  bool typed_match =
      view_.itemsize == width && ((format.size() == 1 && format[0] == static_cast<char>(kind)) ||
                                  (kind == ColumnKind::Int64 && (format == "l" || format == "q")));
  if (!raw && !typed_match) {
    // held_ is already true here, so the destructor still releases the view after this error
    // return.
    PyErr_Format(PyExc_TypeError, "%s holds '%s' items, where '%c' values are needed", what,
                 view_.format != nullptr ? view_.format : "B", static_cast<char>(kind));
    return false;
  }
  // For example, 12 bytes for a Float64 column fail because 12 % 8 = 4.
  if (view_.len % width != 0) {
    PyErr_Format(PyExc_ValueError, "%s has %zd bytes, not a whole number of %zd-byte values", what,
                 view_.len, width);
    return false;
  }
  return true;
}

}  // namespace tyrn::python::native
