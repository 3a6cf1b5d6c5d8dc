// tyrn._native.f32_text: the shortest decimal text of a single-precision value. Telemetry
// fields are f32; Python's repr of the widened double shows up to 17 digits that the board
// never sent, while this text has just the digits that read back to the same f32.
#include <array>
#include <charconv>
#include <system_error>

#include "extension/entry_point.h"
#include "extension/function_def.h"
#include "extension/native/functions.h"

namespace tyrn::python::native {
namespace {

// Longest shortest-form text of an f32: "-1.17549435e-38" has 15 characters.
constexpr std::size_t F32_TEXT_CAPACITY = 32;

constexpr auto F32_TEXT =
    function_def("f32_text", {{"value"}},
                 "The shortest decimal text that reads back to the same single-precision\n"
                 "value as `value` rounded to single precision: f32_text(0.1) is '0.1'.\n"
                 "Non-finite values give 'nan', 'inf' and '-inf', as float() reads them.");

PyObject* f32_text(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Arguments<F32_TEXT> arguments;
  if (!arguments.bind(args, nargs, kwnames)) return nullptr;
  const double number = PyFloat_AsDouble(arguments.value<0>());
  if (number == -1.0 && PyErr_Occurred()) return nullptr;
  std::array<char, F32_TEXT_CAPACITY> text{};
  // Without a format, to_chars picks the shortest text that reads back to the same float.
  const auto [end, error] =
      std::to_chars(text.data(), text.data() + text.size(), static_cast<float>(number));
  if (error != std::errc{}) {
    PyErr_SetString(PyExc_SystemError, "f32_text(): the text did not fit");
    return nullptr;
  }
  return PyUnicode_FromStringAndSize(text.data(), end - text.data());
}

const PyMethodDef FLOAT_TEXT_FUNCTIONS[] = {
    method<f32_text, F32_TEXT>(),
};

}  // namespace

std::span<const PyMethodDef> float_text_functions() {
  return FLOAT_TEXT_FUNCTIONS;
}

}  // namespace tyrn::python::native
