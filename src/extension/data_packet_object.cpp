#include "extension/data_packet_object.h"

#include <array>
#include <cstddef>
#include <cstring>
#include <type_traits>

#include "extension/conversions.h"
#include "extension/entry_point.h"
#include "extension/function_def.h"
#include "extension/module_types.h"
#include "extension/packet_api.h"
#include "extension/panic_exception.h"
#include "extension/type_setup.h"

namespace tyrn::python {
namespace {

// The object layout, private to this file; tyrn._native reads packets through
// packet_api.h.
struct PacketObject {
  PyObject_HEAD core::TYRNDataPacket packet;
};

constexpr const char* PACKET_SPEC_NAME = "builtins.TYRNDataPacket";
constexpr const char* PACKET = class_name_of(PACKET_SPEC_NAME);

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

// The constructor's parameters are the wire values, in payload order.
constexpr auto NEW = constructor_def(
    PACKET,
    [] {
      std::array<Parameter, core::DATA_WIRE_FIELD_COUNT> parameters{};
      for (std::size_t i = 0; i < core::DATA_WIRE_FIELD_COUNT; ++i)
        parameters[i] = {core::DATA_WIRE_FIELD_NAMES[i]};
      return parameters;
    }(),
    "Represents processed telemetry with derived fields included.");
constexpr auto DEFAULT_ZERO = static_method_def(PACKET, "default_zero");
constexpr auto AS_DICT = method_def(PACKET, "as_dict");

// Packets built from values detect their up axis from their own acceleration.
PyObject* derive_new_packet(PyTypeObject* type, const core::DataPacketValues& values) {
  core::OrientationState orientation = core::OrientationState::Undetermined;
  return make_packet(type, core::derive_packet(values, orientation));
}

PyObject* packet_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  Arguments<NEW> arguments;
  if (!arguments.bind(args, kwargs)) return nullptr;
  std::array<double, core::DATA_WIRE_FIELD_COUNT> numbers{};
  if (!arguments.convert_all(to_double, numbers)) return nullptr;
  core::DataPacketValues values;
  std::size_t next = 0;
  core::for_each_wire_field([&](const auto& wire) {
    using Value = typename std::remove_cvref_t<decltype(wire)>::Value;
    values.*wire.value = static_cast<Value>(numbers[next++]);  // f32 fields round to nearest
  });
  return derive_new_packet(type, values);
}

PyObject* packet_default_zero(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) {
  if (!Arguments<DEFAULT_ZERO>().bind(args, nargs, kwnames)) return nullptr;
  core::DataPacketValues values{};
  values.est_quaternion_w = 1.0f;
  return derive_new_packet(module_types().data_packet, values);
}

// The attribute names as str objects, in record order: the keys of as_dict() and the
// items of the class's __struct_fields__ list (strong references, kept for the process).
std::array<PyObject*, core::DATA_PACKET_FIELD_COUNT> field_names{};

PyObject* packet_as_dict(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames) {
  if (!Arguments<AS_DICT>().bind(args, nargs, kwnames)) return nullptr;
  const core::TYRNDataPacket& packet = reinterpret_cast<PacketObject*>(self)->packet;
  PyObject* dict = PyDict_New();
  bool ok = dict != nullptr;
  std::size_t next = 0;
  core::for_each_packet_field([&](const auto& field) {
    if (!ok) return;
    PyObject* value = PyFloat_FromDouble(static_cast<double>(packet.*field.field));
    ok = value != nullptr && PyDict_SetItem(dict, field_names[next++], value) == 0;
    Py_XDECREF(value);
  });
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
    method<packet_default_zero, DEFAULT_ZERO>(),
    method<packet_as_dict, AS_DICT>(),
    METHODS_END,
};

constexpr Py_ssize_t field_offset(std::size_t byte_offset) {
  return static_cast<Py_ssize_t>(offsetof(PacketObject, packet) + byte_offset);
}

// The member kind of each field type; a field of another type has none and fails to compile.
template <class T>
constexpr int member_kind();
template <>
constexpr int member_kind<double>() {
  return Py_T_DOUBLE;
}
template <>
constexpr int member_kind<float>() {
  return Py_T_FLOAT;
}

#define TYRN_PACKET_MEMBER(name, type, ...)                                                     \
  {#name, member_kind<type>(), field_offset(offsetof(core::TYRNDataPacket, name)), Py_READONLY, \
   nullptr},

PyMemberDef PACKET_MEMBERS[] = {
    TYRN_TELEMETRY_FIELDS(TYRN_PACKET_MEMBER, TYRN_PACKET_MEMBER)  // one per field, in order
    {nullptr, 0, 0, 0, nullptr},
};

#undef TYRN_PACKET_MEMBER

PyType_Slot PACKET_SLOTS[] = {
    doc_slot(DOC<NEW>.c_str()),
    slot<Py_tp_new, packet_new>(),
    slot<Py_tp_dealloc, packet_dealloc>(),
    table_slot(PACKET_METHODS),
    table_slot(PACKET_MEMBERS),
    SLOTS_END,
};

PyType_Spec PACKET_SPEC = {
    PACKET_SPEC_NAME, sizeof(PacketObject), 0, Py_TPFLAGS_DEFAULT | IMMUTABLE_TYPE_FLAGS,
    PACKET_SLOTS,
};

// Builds the attribute-name strings once; the list is the class's __struct_fields__.
PyObject* build_struct_fields() {
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(core::DATA_PACKET_FIELD_COUNT));
  if (list == nullptr) return nullptr;
  for (std::size_t i = 0; i < core::DATA_PACKET_FIELD_COUNT; ++i) {
    PyObject* text = PyUnicode_InternFromString(core::DATA_PACKET_FIELD_NAMES[i]);
    if (text == nullptr) {
      Py_DECREF(list);
      return nullptr;
    }
    field_names[i] = Py_NewRef(text);
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), text);  // steals text
  }
  return list;
}

bool read_packet(PyObject* object, core::TYRNDataPacket& out) {
  if (Py_TYPE(object) != module_types().data_packet) return false;
  out = reinterpret_cast<PacketObject*>(object)->packet;
  return true;
}

// Static: the capsule hands out its address for the life of the process.
constexpr PacketApi PACKET_API{PacketApi::expected_stamp(), read_packet};

}  // namespace

bool add_packet_api_capsule() {
  return add_runtime_capsule("_packet_api", &PACKET_API, PacketApi::CAPSULE);
}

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
