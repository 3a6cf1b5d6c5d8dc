// Conversion of Python argument and attribute values into native values, one function
// per kind. Each returns false with a Python exception set when the value does not fit.
//
// Threads: called with the interpreter attached, on the thread of the call; a
// bytearray is read under its object lock.
#pragma once

#include "extension/python_api.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/tyrn_packets.h"
#include "core/utils.h"

namespace tyrn::python {

inline constexpr const char* MSG_INTEGRAL_RANGE = "out of range integral type conversion attempted";

// `str` only, as UTF-8.
bool to_text(PyObject* value, std::string& out);
// True or False, or a numpy boolean; ints are refused.
bool to_flag(PyObject* value, bool& out);
// A float directly, anything else through its float conversion (__float__ or __index__).
bool to_double(PyObject* value, double& out);
bool to_u32(PyObject* value, std::uint32_t& out);
bool to_u16(PyObject* value, std::uint16_t& out);
bool to_u64(PyObject* value, std::uint64_t& out);
// A sequence of exactly `size` float-convertible items, each rounded to f32.
bool to_float_array(PyObject* value, float* out, std::size_t size);
template <std::size_t N>
bool to_float_array(PyObject* value, std::array<float, N>& out) {
  return to_float_array(value, out.data(), N);
}
// A DeviceProtocol member.
bool to_protocol(PyObject* value, core::DeviceProtocol& out);
// bytes, bytearray (copied under its lock) or a sequence of ints 0..255; never str.
bool to_payload(PyObject* value, core::Bytes& out);

}  // namespace tyrn::python
