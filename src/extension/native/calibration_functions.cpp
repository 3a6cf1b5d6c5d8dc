// tyrn._native.fit_ellipsoid: the library's own magnetometer fit, for callers that collect
// the readings themselves (the `tyrn calibrate` command) and must get exactly the result the
// library's calibration session would compute from the same readings.
#include <array>
#include <vector>

#include "core/calibration.h"
#include "extension/entry_point.h"
#include "extension/function_def.h"
#include "extension/native/functions.h"

namespace tyrn::python::native {
namespace {

// Detaches the calling thread from the interpreter for the object's lifetime, so other
// Python threads run during a long fit; re-attaches on every exit path.
class DetachedThread {
 public:
  DetachedThread() : state_(PyEval_SaveThread()) {}
  ~DetachedThread() { PyEval_RestoreThread(state_); }
  DetachedThread(const DetachedThread&) = delete;
  DetachedThread& operator=(const DetachedThread&) = delete;

 private:
  PyThreadState* state_;
};

bool sample_error(Py_ssize_t index) {
  PyErr_Format(PyExc_TypeError,
               "fit_ellipsoid(): sample %zd must be a sequence of 3 numbers (x, y, z)", index);
  return false;
}

// One (x, y, z) reading, each number rounded to f32 as the telemetry carries it. A
// TypeError from the number's own conversion is replaced by one naming the sample, with the
// original as its cause; other exceptions pass unchanged.
bool to_sample(PyObject* item, Py_ssize_t index, core::MagnetometerSample& out) {
  if (PyUnicode_Check(item) || PyBytes_Check(item) || !PySequence_Check(item)) {
    return sample_error(index);
  }
  // A private tuple: the values cannot change or shrink while they are read.
  OwnedObject values(PySequence_Tuple(item));
  if (!values) {
    if (PyErr_ExceptionMatches(PyExc_TypeError)) {
      PyErr_Clear();
      return sample_error(index);
    }
    return false;
  }
  if (PyTuple_GET_SIZE(values.get()) != 3) return sample_error(index);
  std::array<float, 3> xyz{};
  for (Py_ssize_t i = 0; i < 3; ++i) {
    // Borrowed from the tuple, which outlives the loop.
    const double number = PyFloat_AsDouble(PyTuple_GET_ITEM(values.get(), i));
    if (number == -1.0 && PyErr_Occurred()) {
      if (!PyErr_ExceptionMatches(PyExc_TypeError)) return false;
      OwnedObject cause(take_raised_exception());
      sample_error(index);
      OwnedObject raised(take_raised_exception());
      PyException_SetCause(raised.get(), cause.release());  // steals the cause
      restore_raised_exception(raised.release());           // steals the exception
      return false;
    }
    xyz[static_cast<std::size_t>(i)] = static_cast<float>(number);
  }
  out = {xyz[0], xyz[1], xyz[2]};
  return true;
}

bool to_samples(PyObject* value, std::vector<core::MagnetometerSample>& out) {
  if (PyUnicode_Check(value) || PyBytes_Check(value) || !PySequence_Check(value)) {
    PyErr_SetString(PyExc_TypeError,
                    "fit_ellipsoid(): samples must be a sequence of (x, y, z) readings");
    return false;
  }
  OwnedObject items(PySequence_Tuple(value));
  if (!items) return false;
  const Py_ssize_t count = PyTuple_GET_SIZE(items.get());
  out.resize(static_cast<std::size_t>(count));
  for (Py_ssize_t i = 0; i < count; ++i) {
    if (!to_sample(PyTuple_GET_ITEM(items.get(), i), i, out[static_cast<std::size_t>(i)])) {
      return false;
    }
  }
  return true;
}

template <std::size_t N>
PyObject* floats_to_tuple(const std::array<float, N>& values) {
  OwnedObject tuple(PyTuple_New(static_cast<Py_ssize_t>(N)));
  if (!tuple) return nullptr;
  for (std::size_t i = 0; i < N; ++i) {
    PyObject* item = PyFloat_FromDouble(values[i]);
    if (item == nullptr) return nullptr;
    PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(i), item);  // steals item
  }
  return tuple.release();
}

constexpr auto FIT_ELLIPSOID = function_def(
    "fit_ellipsoid", {{"samples"}},
    "The magnetometer calibration that the library's calibration session computes from\n"
    "these readings: a sequence of (x, y, z) in microtesla, each rounded to single\n"
    "precision. Returns (offsets, scale_matrix), 3 and 9 floats (the matrix row-major),\n"
    "or None for fewer than 10 readings or readings that fit no ellipsoid.");

PyObject* fit_ellipsoid(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Arguments<FIT_ELLIPSOID> arguments;
  if (!arguments.bind(args, nargs, kwnames)) return nullptr;
  std::vector<core::MagnetometerSample> samples;
  if (!to_samples(arguments.value<0>(), samples)) return nullptr;
  std::optional<core::MagnetometerCalibration> result;
  {
    DetachedThread detached;
    result = core::fit_ellipsoid(samples);
  }
  if (!result) Py_RETURN_NONE;
  OwnedObject offsets(floats_to_tuple(result->offsets));
  if (!offsets) return nullptr;
  OwnedObject matrix(floats_to_tuple(result->scale_matrix));
  if (!matrix) return nullptr;
  return PyTuple_Pack(2, offsets.get(), matrix.get());
}

const PyMethodDef CALIBRATION_FUNCTIONS[] = {
    method<fit_ellipsoid, FIT_ELLIPSOID>(),
};

}  // namespace

std::span<const PyMethodDef> calibration_functions() {
  return CALIBRATION_FUNCTIONS;
}

}  // namespace tyrn::python::native
