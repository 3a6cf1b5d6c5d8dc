// CalibrationValues: the device's calibration arrays as a mutable Python object. Reads
// return new lists, so a script changes the object only by assigning a whole array.
#include <array>
#include <cstddef>

#include "extension/conversions.h"
#include "extension/entry_point.h"
#include "extension/module_types.h"
#include "extension/record_object.h"
#include "extension/type_setup.h"
#include "extension/value_objects.h"

namespace tyrn::python {
namespace {

using Record = core::CalibrationValues;

// Builds a new list of N Python floats, each widened to double. If an item fails, releasing the
// partly filled list also releases the items already stored in it.
template <std::size_t N>
PyObject* floats_to_list(const std::array<float, N>& values) {
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(N));
  if (list == nullptr) return nullptr;
  for (std::size_t i = 0; i < N; ++i) {
    PyObject* item = PyFloat_FromDouble(values[i]);
    if (item == nullptr) {
      Py_DECREF(list);
      return nullptr;
    }
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), item);  // steals item
  }
  return list;
}

// One attribute per array member of the record.
template <auto Field, std::size_t N>
struct ArrayAttribute {
  // Reads the array out of the record through read_record_field, then builds a new list from it.
  // Changing that list never touches the record.
  static PyObject* get(PyObject* self, void*) {
    return read_record_field<Record>(
        self, [](const Record& r) { return r.*Field; }, floats_to_list<N>);
  }
  // The closure is the attribute name that array_attribute stored, used for the argument prefix on
  // failure. The value goes through to_float_array into an array of N floats before it replaces
  // the member whole.
  static int set(PyObject* self, PyObject* value, void* closure) {
    const char* name = static_cast<const char*>(closure);
    return write_record_field<Record, std::array<float, N>>(
        self, value, name,
        [](PyObject* v, std::array<float, N>& out) { return to_float_array(v, out); },
        [](Record& r, std::array<float, N>&& v) { r.*Field = v; });
  }
};

using AccelOffsets = ArrayAttribute<&Record::imu_accelerometer_offsets, 3>;
using AccelMatrix = ArrayAttribute<&Record::imu_accelerometer_scale_matrix, 9>;
using GyroOffsets = ArrayAttribute<&Record::imu_gyroscope_offsets, 3>;
using GyroMatrix = ArrayAttribute<&Record::imu_gyroscope_scale_matrix, 9>;
using MagOffsets = ArrayAttribute<&Record::magnetometer_offsets, 3>;
using MagMatrix = ArrayAttribute<&Record::magnetometer_scale_matrix, 9>;

// The closure carries the attribute's name for the argument prefix of a failed write.
template <typename Attribute>
PyGetSetDef array_attribute(const char* name) {
  // A getset closure is a non-const void pointer, so the name's constness is cast away. `set` only
  // reads it back as const char*.
  return attribute<Attribute::get, Attribute::set>(name, const_cast<char*>(name));
}

PyGetSetDef CALIBRATION_GETSET[] = {
    array_attribute<AccelOffsets>("imu_accelerometer_offsets"),
    array_attribute<AccelMatrix>("imu_accelerometer_scale_matrix"),
    array_attribute<GyroOffsets>("imu_gyroscope_offsets"),
    array_attribute<GyroMatrix>("imu_gyroscope_scale_matrix"),
    array_attribute<MagOffsets>("magnetometer_offsets"),
    array_attribute<MagMatrix>("magnetometer_scale_matrix"),
    ATTRIBUTES_END,
};

// Only tp_dealloc is given here, with no tp_new. Objects of this type are built by
// new_calibration_values below.
PyType_Slot CALIBRATION_SLOTS[] = {
    doc_slot("Represents the calibration values for the TYRN device. All matrices\nare stored in "
             "row-major order."),
    table_slot(CALIBRATION_GETSET),
    slot<Py_tp_dealloc, record_object_dealloc<Record>>(),
    SLOTS_END,
};

// DISALLOW_INSTANTIATION makes CalibrationValues(...) from Python raise. Instances come from
// new_record_object with the type stored in module_types.
PyType_Spec CALIBRATION_SPEC = {
    "builtins.CalibrationValues",
    sizeof(RecordObject<Record>),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | IMMUTABLE_TYPE_FLAGS,
    CALIBRATION_SLOTS,
};

}  // namespace

// Returns a new type, or null with the exception set. A type that fails finish_type is released
// and the pointer is cleared.
PyTypeObject* create_calibration_values_type() {
  PyTypeObject* type = create_type(&CALIBRATION_SPEC);
  if (type != nullptr && !finish_type(type)) Py_CLEAR(type);
  return type;
}

// Uses the type stored in module_types().calibration_values, so create_calibration_values_type
// must have run and its result been stored there first.
PyObject* new_calibration_values(const core::CalibrationValues& values) {
  return new_record_object(module_types().calibration_values, values);
}

}  // namespace tyrn::python
