// The columns of a telemetry recording as tyrn._native hands them over: one bytearray per
// column, holding the values in native byte order. Column 0 is the host receive time
// (int64 nanoseconds), then one column per packet field in record order
// (TYRNDataPacket.__struct_fields__): the f64 timestamp, then the f32 fields.
#pragma once

#include "extension/python_api.h"

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/tyrn_packets.h"

namespace tyrn::python::native {

inline constexpr std::size_t FIELD_COUNT = core::DATA_PACKET_FIELD_COUNT;
inline constexpr std::size_t HOST_TIME_COLUMN = 0;
inline constexpr std::size_t COLUMN_COUNT = FIELD_COUNT + 1;

// How a column stores its values; the letters are those of the struct module.
enum class ColumnKind : char { Int64 = 'q', Float64 = 'd', Float32 = 'f' };

constexpr ColumnKind field_kind(std::size_t field) {
  return field == 0 ? ColumnKind::Float64 : ColumnKind::Float32;
}
constexpr ColumnKind column_kind(std::size_t column) {
  return column == HOST_TIME_COLUMN ? ColumnKind::Int64 : field_kind(column - 1);
}
constexpr std::size_t kind_width(ColumnKind kind) {
  return kind == ColumnKind::Float32 ? 4 : 8;
}

// Where field `field` lies in the record: the f32 fields follow the timestamp in record
// order without gaps.
constexpr std::size_t field_offset(std::size_t field) {
  return field == 0 ? 0 : 8 + 4 * (field - 1);
}
static_assert(offsetof(core::TYRNDataPacket, temperature_celsius) == field_offset(1) &&
              offsetof(core::TYRNDataPacket, est_quaternion_z) == field_offset(FIELD_COUNT - 1) &&
              sizeof(core::TYRNDataPacket) == field_offset(FIELD_COUNT));

// The bits of field `field` at the field's own width, copied rather than converted, so
// that every value (a signalling NaN's payload included) comes out as it went in.
inline std::uint64_t field_bits(const core::TYRNDataPacket& packet, std::size_t field) {
  const auto* record = reinterpret_cast<const std::uint8_t*>(&packet);
  if (field_kind(field) == ColumnKind::Float64) {
    std::uint64_t bits = 0;
    std::memcpy(&bits, record + field_offset(field), 8);
    return bits;
  }
  std::uint32_t bits = 0;
  std::memcpy(&bits, record + field_offset(field), 4);
  return bits;
}

inline void set_field_bits(core::TYRNDataPacket& packet, std::size_t field, std::uint64_t bits) {
  auto* record = reinterpret_cast<std::uint8_t*>(&packet);
  if (field_kind(field) == ColumnKind::Float64) {
    std::memcpy(record + field_offset(field), &bits, 8);
    return;
  }
  const auto narrow = static_cast<std::uint32_t>(bits);
  std::memcpy(record + field_offset(field), &narrow, 4);
}

// Values gathered in C++ before they become Python columns.
class ColumnSet {
 public:
  // `rows` rows of zeros.
  ColumnSet(std::vector<ColumnKind> kinds, std::size_t rows);

  std::size_t rows() const { return rows_; }
  // Stores the low bytes of `bits` (as many as the column's width) at (column, row).
  void set(std::size_t column, std::size_t row, std::uint64_t bits) {
    std::uint8_t* at = data_[column].data();
    if (kind_width(kinds_[column]) == 4) {
      const auto narrow = static_cast<std::uint32_t>(bits);
      std::memcpy(at + row * 4, &narrow, 4);
    } else {
      std::memcpy(at + row * 8, &bits, 8);
    }
  }

  // Appends every column to the matching bytearray of `targets` (a list). False with an
  // exception set; then no bytearray has changed size.
  bool append_to(PyObject* targets) const;

 private:
  std::vector<ColumnKind> kinds_;
  std::vector<std::vector<std::uint8_t>> data_;
  std::size_t rows_ = 0;
};

// The kinds of the recording's columns: the host time, then the fields.
std::vector<ColumnKind> recording_column_kinds();

// A read-only view of an object's bytes (bytes, bytearray, array.array, numpy array, ...),
// released with the view.
class ReadBuffer {
 public:
  ReadBuffer() = default;
  ReadBuffer(const ReadBuffer&) = delete;
  ReadBuffer& operator=(const ReadBuffer&) = delete;
  ~ReadBuffer();

  // False with an exception set when `object` has no C-contiguous buffer, or its items are
  // typed (a format other than bytes) and differ from `kind`. `what` names the argument.
  bool open(PyObject* object, const char* what, ColumnKind kind);
  // The same for raw bytes.
  bool open_bytes(PyObject* object, const char* what);

  const std::uint8_t* data() const { return static_cast<const std::uint8_t*>(view_.buf); }
  std::size_t size() const { return static_cast<std::size_t>(view_.len); }

 private:
  Py_buffer view_{};
  bool held_ = false;
};

}  // namespace tyrn::python::native
