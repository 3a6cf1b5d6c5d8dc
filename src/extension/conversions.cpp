/*
 * Converts Python argument values into native strings, flags, floats, unsigned integers,
 * fixed-length float arrays, protocol members and byte payloads. Each public function either fills
 * `out` and returns true, or returns false with a Python exception set. The private helpers in the
 * anonymous namespace supply the shared TypeError wording and the bounded-integer check that the
 * 16-bit, 32-bit and payload-byte conversions rely on.
 */
#include "extension/conversions.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>

#include "extension/module_types.h"
#include "extension/value_objects.h"

namespace tyrn::python {
namespace {

// The most a payload buffer reserves up front from a sequence's own length claim.
constexpr std::size_t MAX_RESERVED_PAYLOAD = std::size_t{1} << 16;

// Always returns null, so a caller may return its result directly; the message names the value's
// actual type and the expected one.
PyObject* raise_type_mismatch(PyObject* value, const char* expected) {
  std::string got = type_name(Py_TYPE(value));
  PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to '%s'", got.c_str(), expected);
  return nullptr;
}

bool is_numpy_bool(PyObject* value) {
  const char* name = Py_TYPE(value)->tp_name;
  // The numpy boolean is recognised by its type name alone, so numpy never has to be imported
  // here.
  return std::strcmp(name, "numpy.bool") == 0 || std::strcmp(name, "numpy.bool_") == 0;
}

// An int (or an object with __index__) within 0..max; out-of-range values raise the
// fixed OverflowError.
bool to_bounded_unsigned(PyObject* value, unsigned long long max, unsigned long long& out) {
  PyObject* index = PyNumber_Index(value);
  if (index == nullptr) return false;
  int overflow = 0;
  // `overflow` flags values beyond the long long range, which are always out of range; for example
  // 70000 with max 65535 passes this call but fails the check below.
  long long number = PyLong_AsLongLongAndOverflow(index, &overflow);
  Py_DECREF(index);
  // -1 is also a legitimate result, so only a pending error marks a real failure.
  if (number == -1 && PyErr_Occurred()) return false;
  if (overflow != 0 || number < 0 || static_cast<unsigned long long>(number) > max) {
    PyErr_SetString(PyExc_OverflowError, MSG_INTEGRAL_RANGE);
    return false;
  }
  out = static_cast<unsigned long long>(number);
  return true;
}

}  // namespace

bool to_text(PyObject* value, std::string& out) {
  if (!PyUnicode_Check(value)) {
    raise_type_mismatch(value, "str");
    return false;
  }
  Py_ssize_t size = 0;
  // Fails with the interpreter's own error when the str cannot be encoded, such as one holding a
  // lone surrogate.
  const char* text = PyUnicode_AsUTF8AndSize(value, &size);  // cached by the str object
  if (text == nullptr) return false;
  out.assign(text, static_cast<std::size_t>(size));
  return true;
}

bool to_flag(PyObject* value, bool& out) {
  // Identity checks, so ints such as 1 and 0 are refused here rather than taken as truth values.
  if (value == Py_True || value == Py_False) {
    out = value == Py_True;
    return true;
  }
  if (is_numpy_bool(value)) {
    int truth = PyObject_IsTrue(value);
    if (truth < 0) return false;
    out = truth == 1;
    return true;
  }
  raise_type_mismatch(value, "bool");
  return false;
}

bool to_double(PyObject* value, double& out) {
  // Only exact floats take the fast path; float subclasses and other types go through their
  // conversion below.
  if (PyFloat_CheckExact(value)) {
    out = PyFloat_AS_DOUBLE(value);
    return true;
  }
  double number = PyFloat_AsDouble(value);
  if (number == -1.0 && PyErr_Occurred()) return false;
  out = number;
  return true;
}

bool to_u32(PyObject* value, std::uint32_t& out) {
  unsigned long long number = 0;
  if (!to_bounded_unsigned(value, std::numeric_limits<std::uint32_t>::max(), number)) return false;
  out = static_cast<std::uint32_t>(number);
  return true;
}

bool to_u16(PyObject* value, std::uint16_t& out) {
  unsigned long long number = 0;
  if (!to_bounded_unsigned(value, std::numeric_limits<std::uint16_t>::max(), number)) return false;
  out = static_cast<std::uint16_t>(number);
  return true;
}

bool to_u64(PyObject* value, std::uint64_t& out) {
  PyObject* index = PyNumber_Index(value);
  if (index == nullptr) return false;
  // Negative or too large: the interpreter's own OverflowError.
  unsigned long long number = PyLong_AsUnsignedLongLong(index);
  Py_DECREF(index);
  // 2**64-1 is returned both as a valid value and as the error marker, so the pending error
  // decides.
  if (number == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
  out = number;
  return true;
}

bool to_float_array(PyObject* value, float* out, std::size_t size) {
  if (!PySequence_Check(value)) {
    raise_type_mismatch(value, "Sequence");
    return false;
  }
  Py_ssize_t length = PySequence_Size(value);
  if (length < 0) return false;
  // For example, size 3 with a four-item list raises ValueError "expected a sequence of length 3
  // (got 4)".
  if (static_cast<std::size_t>(length) != size) {
    PyErr_Format(PyExc_ValueError, "expected a sequence of length %zu (got %zd)", size, length);
    return false;
  }
  // Items are fetched one by one: a sequence that claimed more items than it yields
  // fails with its own IndexError instead of leaving slots unset.
  for (std::size_t i = 0; i < size; ++i) {
    PyObject* item = PySequence_GetItem(value, static_cast<Py_ssize_t>(i));
    if (item == nullptr) return false;
    double number = 0.0;
    bool ok = to_double(item, number);
    Py_DECREF(item);
    if (!ok) return false;
    out[i] = static_cast<float>(number);
  }
  return true;
}

bool to_protocol(PyObject* value, core::DeviceProtocol& out) {
  if (!device_protocol_value(value, out)) {
    // A refusal is reported as a TypeError naming the DeviceProtocol class.
    raise_type_mismatch(value, type_name(module_types().device_protocol).c_str());
    return false;
  }
  return true;
}

bool to_payload(PyObject* value, core::Bytes& out) {
  if (PyBytes_Check(value)) {
    const auto* data = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(value));
    out.assign(data, data + PyBytes_GET_SIZE(value));
    return true;
  }
  if (PyByteArray_Check(value)) {
    // Another thread may resize the bytearray meanwhile on a free-threaded interpreter.
    CriticalSection section(value);
    const auto* data = reinterpret_cast<const std::uint8_t*>(PyByteArray_AS_STRING(value));
    out.assign(data, data + PyByteArray_GET_SIZE(value));
    return true;
  }
  // str passes PySequence_Check, so it must be refused before the generic sequence path.
  if (PyUnicode_Check(value)) {
    PyErr_SetString(PyExc_TypeError, "Can't extract `str` to `Vec`");
    return false;
  }
  if (!PySequence_Check(value)) {
    raise_type_mismatch(value, "Sequence");
    return false;
  }
  // The length is only a hint: a sequence may claim far more items than it yields, so
  // the buffer grows as items really arrive.
  Py_ssize_t hint = PyObject_LengthHint(value, 0);
  if (hint < 0) return false;
  OwnedObject iterator(PyObject_GetIter(value));
  if (!iterator) return false;
  core::Bytes bytes;
  // A claim of a billion items still reserves only 65536 bytes.
  bytes.reserve(std::min(static_cast<std::size_t>(hint), MAX_RESERVED_PAYLOAD));
  while (OwnedObject item{PyIter_Next(iterator.get())}) {
    unsigned long long number = 0;
    // Each item must lie in 0..255; for example, [1, 256] fails at its second item with the range
    // OverflowError, and `out` stays as it was.
    if (!to_bounded_unsigned(item.get(), 255, number)) return false;
    bytes.push_back(static_cast<std::uint8_t>(number));
  }
  // PyIter_Next returns null both at the end and on failure; a pending error tells them apart.
  if (PyErr_Occurred()) return false;
  out = std::move(bytes);
  return true;
}

}  // namespace tyrn::python
