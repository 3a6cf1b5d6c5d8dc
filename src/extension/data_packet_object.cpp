#include "extension/data_packet_object.h"

#include <array>
#include <cstddef>
#include <cstring>

#include "extension/arg_binding.h"
#include "extension/conversions.h"
#include "extension/entry_point.h"
#include "extension/module_types.h"
#include "extension/type_setup.h"

namespace tyrn::python {
namespace {

// Telemetry arrives at the device's output rate and every sample becomes an object, so
// freed packet objects are kept for reuse: 20 slots, at most 19 of them filled.
class PacketFreeList {
 public:
  static constexpr std::size_t SLOTS = 20;
  static constexpr std::size_t KEEP = SLOTS - 1;

  // Memory of a freed packet object, or null when none is kept.
  void* pop() {
    lock_.lock();
    void* memory = count_ > 0 ? slots_[--count_] : nullptr;
    lock_.unlock();
    return memory;
  }

  // Keeps the memory of a dead packet object; false when the list is full.
  bool push(void* memory) {
    lock_.lock();
    bool kept = count_ < KEEP;
    if (kept) slots_[count_++] = memory;
    lock_.unlock();
    return kept;
  }

 private:
  ProcessLock lock_;
  std::array<void*, SLOTS> slots_{};
  std::size_t count_ = 0;
};

PacketFreeList free_list;

PyObject* alloc_packet(PyTypeObject* type) {
  if (void* memory = free_list.pop()) {
    std::memset(memory, 0, sizeof(PacketObject));
    // Initialises the header and takes the reference on the type that tp_alloc would.
    return PyObject_Init(static_cast<PyObject*>(memory), type);
  }
  return type->tp_alloc(type, 0);
}

void packet_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  if (!free_list.push(self)) type->tp_free(self);
  Py_DECREF(type);  // instances of heap types own a reference to their type
}

PyObject* make_packet(PyTypeObject* type, const core::TYRNDataPacket& packet) {
  PyObject* object = alloc_packet(type);
  if (object == nullptr) return nullptr;
  reinterpret_cast<PacketObject*>(object)->packet = packet;
  return object;
}

// The 18 constructor parameters, in wire order.
constexpr const char* PACKET_PARAMETERS[] = {
    "timestamp_seconds",
    "temperature_celsius",
    "pressure_pascals",
    "raw_acceleration_x_gs",
    "raw_acceleration_y_gs",
    "raw_acceleration_z_gs",
    "raw_angular_rate_x_deg_per_s",
    "raw_angular_rate_y_deg_per_s",
    "raw_angular_rate_z_deg_per_s",
    "magnetic_field_x_microteslas",
    "magnetic_field_y_microteslas",
    "magnetic_field_z_microteslas",
    "est_position_z_meters",
    "est_velocity_z_meters_per_s",
    "est_quaternion_w",
    "est_quaternion_x",
    "est_quaternion_y",
    "est_quaternion_z",
};
constexpr std::size_t PACKET_PARAMETER_COUNT = std::size(PACKET_PARAMETERS);

// Packets built from values detect their up axis from their own acceleration.
PyObject* derive_new_packet(PyTypeObject* type, const core::DataPacketValues& values) {
  core::OrientationState orientation = core::OrientationState::Undetermined;
  return make_packet(type, core::derive_packet(values, orientation));
}

PyObject* packet_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const Signature signature{"TYRNDataPacket.__new__()", PACKET_PARAMETERS,
                                   PACKET_PARAMETER_COUNT};
  std::array<PyObject*, PACKET_PARAMETER_COUNT> bound{};
  if (!bind_arguments(signature, args, kwargs, bound)) return nullptr;
  std::array<double, PACKET_PARAMETER_COUNT> numbers{};
  for (std::size_t i = 0; i < PACKET_PARAMETER_COUNT; ++i) {
    if (!convert_argument(PACKET_PARAMETERS[i], bound[i], to_double, numbers[i])) return nullptr;
  }
  auto f32 = [&](std::size_t i) { return static_cast<float>(numbers[i]); };
  core::DataPacketValues values{
      numbers[0], f32(1),  f32(2),  f32(3),  f32(4),  f32(5),  f32(6),  f32(7),  f32(8),
      f32(9),     f32(10), f32(11), f32(12), f32(13), f32(14), f32(15), f32(16), f32(17),
  };
  return derive_new_packet(type, values);
}

PyObject* packet_default_zero(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) {
  static const Signature signature{"TYRNDataPacket.default_zero()", {}, 0};
  if (!bind_arguments(signature, args, nargs, kwnames, {})) return nullptr;
  core::DataPacketValues values{};
  values.est_quaternion_w = 1.0f;
  return derive_new_packet(module_types().data_packet, values);
}

// The attribute names as str objects, in record order: the keys of as_dict() and the
// items of the class's __struct_fields__ list (strong references, kept for the process).
std::array<PyObject*, core::DATA_PACKET_FIELD_COUNT> field_names{};

PyObject* packet_as_dict(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames) {
  static const Signature signature{"TYRNDataPacket.as_dict()", {}, 0};
  if (!bind_arguments(signature, args, nargs, kwnames, {})) return nullptr;
  const core::TYRNDataPacket& packet = reinterpret_cast<PacketObject*>(self)->packet;
  PyObject* dict = PyDict_New();
  bool ok = dict != nullptr;
  for (std::size_t i = 0; ok && i < core::DATA_PACKET_FIELD_COUNT; ++i) {
    PyObject* value = PyFloat_FromDouble(core::data_packet_field(packet, i));
    ok = value != nullptr && PyDict_SetItem(dict, field_names[i], value) == 0;
    Py_XDECREF(value);
  }
  if (ok) return dict;
  Py_XDECREF(dict);
  PyObject* failure = take_raised_exception();
  PyObject* text = failure != nullptr ? PyObject_Str(failure) : nullptr;
  Py_XDECREF(failure);
  if (text == nullptr) return nullptr;
  PyErr_Format(PyExc_ValueError, "Failed to serialize packet: %U", text);
  Py_DECREF(text);
  return nullptr;
}

PyMethodDef PACKET_METHODS[] = {
    static_method<packet_default_zero>("default_zero", "default_zero()\n--\n\n"),
    method<packet_as_dict>("as_dict", "as_dict($self)\n--\n\n"),
    METHODS_END,
};

constexpr Py_ssize_t field_offset(std::size_t byte_offset) {
  return static_cast<Py_ssize_t>(offsetof(PacketObject, packet) + byte_offset);
}

#define TYRN_PACKET_FIELD(field, kind) \
  { #field, kind, field_offset(offsetof(core::TYRNDataPacket, field)), Py_READONLY, nullptr }

PyMemberDef PACKET_MEMBERS[] = {
    TYRN_PACKET_FIELD(timestamp_seconds, Py_T_DOUBLE),
    TYRN_PACKET_FIELD(temperature_celsius, Py_T_FLOAT),
    TYRN_PACKET_FIELD(pressure_pascals, Py_T_FLOAT),
    TYRN_PACKET_FIELD(raw_acceleration_x_gs, Py_T_FLOAT),
    TYRN_PACKET_FIELD(raw_acceleration_y_gs, Py_T_FLOAT),
    TYRN_PACKET_FIELD(raw_acceleration_z_gs, Py_T_FLOAT),
    TYRN_PACKET_FIELD(raw_rotated_acceleration_x_gs, Py_T_FLOAT),
    TYRN_PACKET_FIELD(raw_rotated_acceleration_y_gs, Py_T_FLOAT),
    TYRN_PACKET_FIELD(raw_rotated_acceleration_z_gs, Py_T_FLOAT),
    TYRN_PACKET_FIELD(est_tilt_angle_degrees, Py_T_FLOAT),
    TYRN_PACKET_FIELD(raw_angular_rate_x_deg_per_s, Py_T_FLOAT),
    TYRN_PACKET_FIELD(raw_angular_rate_y_deg_per_s, Py_T_FLOAT),
    TYRN_PACKET_FIELD(raw_angular_rate_z_deg_per_s, Py_T_FLOAT),
    TYRN_PACKET_FIELD(magnetic_field_x_microteslas, Py_T_FLOAT),
    TYRN_PACKET_FIELD(magnetic_field_y_microteslas, Py_T_FLOAT),
    TYRN_PACKET_FIELD(magnetic_field_z_microteslas, Py_T_FLOAT),
    TYRN_PACKET_FIELD(est_position_z_meters, Py_T_FLOAT),
    TYRN_PACKET_FIELD(est_velocity_z_meters_per_s, Py_T_FLOAT),
    TYRN_PACKET_FIELD(est_mach_number, Py_T_FLOAT),
    TYRN_PACKET_FIELD(est_quaternion_w, Py_T_FLOAT),
    TYRN_PACKET_FIELD(est_quaternion_x, Py_T_FLOAT),
    TYRN_PACKET_FIELD(est_quaternion_y, Py_T_FLOAT),
    TYRN_PACKET_FIELD(est_quaternion_z, Py_T_FLOAT),
    {nullptr, 0, 0, 0, nullptr},
};

#undef TYRN_PACKET_FIELD

static_assert(std::size(PACKET_MEMBERS) == core::DATA_PACKET_FIELD_COUNT + 1);

PyType_Slot PACKET_SLOTS[] = {
    doc_slot("TYRNDataPacket(timestamp_seconds, temperature_celsius, pressure_pascals, "
             "raw_acceleration_x_gs, raw_acceleration_y_gs, raw_acceleration_z_gs, "
             "raw_angular_rate_x_deg_per_s, raw_angular_rate_y_deg_per_s, "
             "raw_angular_rate_z_deg_per_s, magnetic_field_x_microteslas, "
             "magnetic_field_y_microteslas, magnetic_field_z_microteslas, est_position_z_meters, "
             "est_velocity_z_meters_per_s, est_quaternion_w, est_quaternion_x, est_quaternion_y, "
             "est_quaternion_z)\n--\n\nRepresents processed telemetry with derived fields "
             "included."),
    slot<Py_tp_new, packet_new>(),
    slot<Py_tp_dealloc, packet_dealloc>(),
    table_slot(PACKET_METHODS),
    table_slot(PACKET_MEMBERS),
    SLOTS_END,
};

PyType_Spec PACKET_SPEC = {
    "builtins.TYRNDataPacket",
    sizeof(PacketObject),
    0,
    Py_TPFLAGS_DEFAULT | IMMUTABLE_TYPE_FLAGS,
    PACKET_SLOTS,
};

// Builds the attribute-name strings once; the list is the class's __struct_fields__.
PyObject* build_struct_fields() {
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(core::DATA_PACKET_FIELD_COUNT));
  if (list == nullptr) return nullptr;
  for (std::size_t i = 0; i < core::DATA_PACKET_FIELD_COUNT; ++i) {
    const auto name = core::DATA_PACKET_FIELD_NAMES[i];
    PyObject* text = PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size()));
    if (text == nullptr) {
      Py_DECREF(list);
      return nullptr;
    }
    PyUnicode_InternInPlace(&text);
    field_names[i] = Py_NewRef(text);
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), text);  // steals text
  }
  return list;
}

}  // namespace

PyTypeObject* create_data_packet_type() {
  PyTypeObject* type = create_type(&PACKET_SPEC);
  if (type == nullptr) return nullptr;
  PyObject* fields = build_struct_fields();
  bool ok = fields != nullptr && add_class_attribute(type, "__struct_fields__", fields) &&
            finish_type(type);
  Py_XDECREF(fields);  // the class dict keeps the one list
  if (!ok) Py_CLEAR(type);
  return type;
}

PyObject* new_data_packet(const core::TYRNDataPacket& packet) {
  return make_packet(module_types().data_packet, packet);
}

PyObject* new_data_packet_list(const std::deque<core::TYRNDataPacket>& packets) {
  PyTypeObject* type = module_types().data_packet;
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(packets.size()));
  if (list == nullptr) return nullptr;
  Py_ssize_t index = 0;
  for (const auto& packet : packets) {
    PyObject* object = make_packet(type, packet);
    if (object == nullptr) {
      Py_DECREF(list);  // unset slots are null, which the list's dealloc skips
      return nullptr;
    }
    PyList_SET_ITEM(list, index++, object);  // steals object
  }
  return list;
}

}  // namespace tyrn::python
