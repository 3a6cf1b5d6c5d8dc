// format_rows(): columns as CSV or JSON-lines text. Every float is written in the shortest
// form that reads back to the same value at the column's own width, so a float32 column
// gives 0.1 rather than 0.10000000149011612, and nothing is lost.
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "extension/entry_point.h"
#include "extension/function_def.h"
#include "extension/native/functions.h"
#include "extension/native/telemetry_columns.h"

namespace tyrn::python::native {
namespace {

// Chosen once from the style string; it decides separators, braces, keys and how non-finite floats
// are spelled.
enum class Style { Csv, JsonLines };

// One input column, read-only; the key is escaped once here, so each row only copies it.
struct Column {
  ColumnKind kind;
  ReadBuffer buffer;
  std::string json_key;  // "name": with its quotes and colon
};

template <typename T>
T value_at(const Column& column, Py_ssize_t row) {
  T value;
  // memcpy rather than a typed pointer, so the buffer need not be aligned for T. Row 3 of a
  // float64 column starts at byte 24; callers have already checked that row is below the column's
  // length.
  std::memcpy(&value, column.buffer.data() + row * static_cast<Py_ssize_t>(sizeof(T)), sizeof(T));
  return value;
}

// The longest text of one value: a double's shortest form ("-2.2250738585072014e-308") is
// the longest of them.
constexpr std::size_t MAX_VALUE_CHARS = 24;

// Nothing is bounds-checked here; format_rows sized the output for the longest row beforehand.
char* put(char* at, std::string_view text) {
  std::memcpy(at, text.data(), text.size());
  return at + text.size();
}

// JSON has no NaN or infinities; these are the tokens Python's json module reads back.
template <typename Float>
char* put_float(char* at, Float value, Style style) {
  // CSV keeps whatever std::to_chars writes for non-finite values; only JSON lines swap in the
  // json module's tokens.
  if (style == Style::JsonLines && !std::isfinite(value)) {
    return put(at, std::isnan(value) ? "NaN" : (value > 0 ? "Infinity" : "-Infinity"));
  }
  // to_chars with no format or precision gives the shortest text that round-trips at Float's own
  // width, so the float overload yields 0.1 for a float32 0.1f.
  return std::to_chars(at, at + MAX_VALUE_CHARS, value).ptr;
}

char* put_value(char* at, const Column& column, Py_ssize_t row, Style style) {
  switch (column.kind) {
    case ColumnKind::Int64:
      return std::to_chars(at, at + MAX_VALUE_CHARS, value_at<std::int64_t>(column, row)).ptr;
    case ColumnKind::Float64:
      return put_float(at, value_at<double>(column, row), style);
    case ColumnKind::Float32:
      return put_float(at, value_at<float>(column, row), style);
  }
  // Reached only for a kind outside the three cases, and then the value is left empty.
  return at;
}

// Only the quote and backslash are escaped: the name a"b becomes "a\"b":.
std::string json_key(std::string_view name) {
  std::string key = "\"";
  for (const char c : name) {
    if (c == '"' || c == '\\') key += '\\';
    key += c;
  }
  return key + "\":";
}

bool read_kind(PyObject* kinds, Py_ssize_t index, ColumnKind& kind) {
  // On a bad index this returns (Py_UCS4)-1 with an exception set, which the PyErr_Occurred check
  // below keeps instead of overwriting.
  const Py_UCS4 letter = PyUnicode_ReadChar(kinds, index);
  switch (letter) {
    case 'q':
    case 'd':
    case 'f':
      // The letter's own code point becomes the kind value.
      kind = static_cast<ColumnKind>(letter);
      return true;
    default:
      if (!PyErr_Occurred())
        PyErr_SetString(PyExc_ValueError, "kinds holds one of 'q', 'd' or 'f' per column");
      return false;
  }
}

constexpr auto FORMAT_ROWS =
    function_def("format_rows", {{"columns"}, {"kinds"}, {"names"}, {"style"}, {"start"}, {"stop"}},
                 "Rows start to stop of the columns as CSV lines (style 'csv', no header) or JSON\n"
                 "objects, one per line (style 'jsonl'), as UTF-8 bytes. kinds has one letter per\n"
                 "column: 'q' int64, 'd' float64, 'f' float32. Floats are written in the shortest\n"
                 "form that reads back to the same value at the column's width.");

PyObject* format_rows(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Arguments<FORMAT_ROWS> arguments;
  if (!arguments.bind(args, nargs, kwnames)) return nullptr;

  // Any sequence or iterable is accepted; as tuples, their items can be borrowed with
  // PyTuple_GET_ITEM below.
  OwnedObject buffers(PySequence_Tuple(arguments.value<0>()));
  OwnedObject labels(PySequence_Tuple(arguments.value<2>()));
  if (buffers == nullptr || labels == nullptr) return nullptr;
  if (!PyUnicode_Check(arguments.value<1>()) || !PyUnicode_Check(arguments.value<3>())) {
    PyErr_SetString(PyExc_TypeError, "kinds and style must be str");
    return nullptr;
  }
  const Py_ssize_t count = PyTuple_GET_SIZE(buffers.get());
  if (PyUnicode_GetLength(arguments.value<1>()) != count ||
      PyTuple_GET_SIZE(labels.get()) != count) {
    PyErr_SetString(PyExc_ValueError, "columns, kinds and names differ in length");
    return nullptr;
  }
  Style style;
  if (PyUnicode_CompareWithASCIIString(arguments.value<3>(), "csv") == 0) {
    style = Style::Csv;
  } else if (PyUnicode_CompareWithASCIIString(arguments.value<3>(), "jsonl") == 0) {
    style = Style::JsonLines;
  } else {
    PyErr_SetString(PyExc_ValueError, "style is 'csv' or 'jsonl'");
    return nullptr;
  }
  // -1 is a valid result, so only -1 together with a pending exception means failure.
  const Py_ssize_t start = PyLong_AsSsize_t(arguments.value<4>());
  if (start == -1 && PyErr_Occurred()) return nullptr;
  const Py_ssize_t stop = PyLong_AsSsize_t(arguments.value<5>());
  if (stop == -1 && PyErr_Occurred()) return nullptr;

  std::vector<Column> columns(static_cast<std::size_t>(count));
  for (Py_ssize_t i = 0; i < count; ++i) {
    Column& column = columns[static_cast<std::size_t>(i)];
    if (!read_kind(arguments.value<1>(), i, column.kind)) return nullptr;
    if (!column.buffer.open(PyTuple_GET_ITEM(buffers.get(), i), "column", column.kind))
      return nullptr;
    Py_ssize_t size = 0;
    const char* name = PyUnicode_AsUTF8AndSize(PyTuple_GET_ITEM(labels.get(), i), &size);
    if (name == nullptr) return nullptr;
    column.json_key = json_key(std::string_view(name, static_cast<std::size_t>(size)));
    // A trailing partial value is ignored: 100 bytes of float64 give 12 rows.
    const auto rows = static_cast<Py_ssize_t>(column.buffer.size() / kind_width(column.kind));
    // This is checked for every column, so stop fits the shortest one; start equal to stop is
    // allowed and yields empty bytes.
    if (start < 0 || stop < start || stop > rows) {
      PyErr_Format(PyExc_IndexError, "rows %zd to %zd are not all in a column of %zd", start, stop,
                   rows);
      return nullptr;
    }
  }

  // Room for the longest text of every row, written in place and cut to what was used.
  std::size_t row_chars = 4;
  // Each column reserves one value, a two-character separator and, in JSON, its key plus a space;
  // the base 4 covers the braces and newline. Two float32 columns with 5-character keys give 4 + 2
  // × (24 + 2 + 6) = 68 per row.
  for (const Column& column : columns) {
    row_chars += MAX_VALUE_CHARS + 2 + (style == Style::JsonLines ? column.json_key.size() + 1 : 0);
  }
  // Left uninitialised: pages that no text reaches are never touched.
  const std::unique_ptr<char[]> out(
      new char[static_cast<std::size_t>(stop - start) * row_chars + 1]);
  char* at = out.get();
  for (Py_ssize_t row = start; row < stop; ++row) {
    if (style == Style::JsonLines) *at++ = '{';
    for (std::size_t i = 0; i < columns.size(); ++i) {
      // CSV uses a bare comma, while JSON lines use a comma and a space.
      if (i > 0) at = put(at, style == Style::Csv ? "," : ", ");
      if (style == Style::JsonLines) {
        at = put(at, columns[i].json_key);
        *at++ = ' ';
      }
      at = put_value(at, columns[i], row, style);
    }
    at = put(at, style == Style::JsonLines ? "}\n" : "\n");
  }
  // Only the bytes actually written are copied into the result.
  return PyBytes_FromStringAndSize(out.get(), at - out.get());
}

// The one method this file exports, with its binding built from FORMAT_ROWS.
const PyMethodDef FUNCTIONS[] = {
    method<format_rows, FORMAT_ROWS>(),
};

}  // namespace

std::span<const PyMethodDef> text_row_functions() {
  return FUNCTIONS;
}

}  // namespace tyrn::python::native
