// DeviceProtocol: an enumeration of the link protocols with its wire code as value.
// Members compare equal to their code, convert with int() but are not indices, and are
// unhashable (equality without a hash).
#include <array>
#include <cstdint>

#include "extension/entry_point.h"
#include "extension/module_types.h"
#include "extension/type_setup.h"
#include "extension/value_objects.h"

namespace tyrn::python {
namespace {

constexpr const char* PROTOCOL_SPEC_NAME = "builtins.DeviceProtocol";
// class_name_of derives this name from the spec name at compile time; it is the prefix of each
// member's repr.
constexpr const char* PROTOCOL = class_name_of(PROTOCOL_SPEC_NAME);

// An instance holds only the object header and the one-byte wire code, and every comparison and
// conversion reads that byte.
struct ProtocolObject {
  PyObject_HEAD std::uint8_t value;
};

struct Member {
  const char* name;
  core::DeviceProtocol protocol;
};

// Each entry becomes a class attribute of the same name in create_device_protocol_type and gives
// repr its member name.
constexpr std::array<Member, 4> MEMBERS = {{
    {"USB", core::DeviceProtocol::USB},
    {"UART", core::DeviceProtocol::UART},
    {"I2C", core::DeviceProtocol::I2C},
    {"SPI", core::DeviceProtocol::SPI},
}};

// The search is linear over the four members; it returns null for a byte that no member carries.
const Member* member_of(std::uint8_t value) {
  for (const auto& member : MEMBERS) {
    if (static_cast<std::uint8_t>(member.protocol) == value) return &member;
  }
  return nullptr;
}

PyObject* protocol_repr(PyObject* self) {
  const Member* member = member_of(reinterpret_cast<ProtocolObject*>(self)->value);
  // A code that matches no member prints as "?" instead of failing, for example
  // "DeviceProtocol.?".
  return PyUnicode_FromFormat("%s.%s", PROTOCOL, member != nullptr ? member->name : "?");
}

PyObject* protocol_int(PyObject* self) {
  return PyLong_FromLong(reinterpret_cast<ProtocolObject*>(self)->value);
}

PyObject* protocol_richcompare(PyObject* self, PyObject* other, int op) {
  // Ordering comparisons return NotImplemented, so the interpreter raises TypeError for < or >
  // when the other operand also declines.
  if (op != Py_EQ && op != Py_NE) Py_RETURN_NOTIMPLEMENTED;
  long mine = reinterpret_cast<ProtocolObject*>(self)->value;
  long theirs = 0;
  core::DeviceProtocol protocol{};
  // Another DeviceProtocol compares by its code, and a plain int compares by its value, so USB ==
  // int(USB) is true.
  if (device_protocol_value(other, protocol)) {
    theirs = static_cast<long>(protocol);
  } else if (PyLong_Check(other)) {
    int overflow = 0;
    theirs = PyLong_AsLongAndOverflow(other, &overflow);
    // -1 with an error set means the conversion itself failed, and returning null passes that
    // error on.
    if (theirs == -1 && PyErr_Occurred()) return nullptr;
    // An int outside 0..255 can never equal a one-byte code; NotImplemented lets Python fall back
    // to identity, so member == 256 gives False.
    if (overflow != 0 || theirs < 0 || theirs > 255) Py_RETURN_NOTIMPLEMENTED;
  } else {
    Py_RETURN_NOTIMPLEMENTED;
  }
  bool equal = mine == theirs;
  return PyBool_FromLong(op == Py_EQ ? equal : !equal);
}

// The type is read before tp_free, because self must not be touched once its memory is released.
void protocol_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  Py_DECREF(type);  // instances of heap types own a reference to their type
}

PyType_Slot PROTOCOL_SLOTS[] = {
    doc_slot("Represents the communication protocol used by the TYRN device."),
    slot<Py_tp_repr, protocol_repr>(),
    slot<Py_nb_int, protocol_int>(),
    slot<Py_tp_richcompare, protocol_richcompare>(),
    slot<Py_tp_dealloc, protocol_dealloc>(),
    SLOTS_END,
};

PyType_Spec PROTOCOL_SPEC = {
    PROTOCOL_SPEC_NAME,
    sizeof(ProtocolObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | IMMUTABLE_TYPE_FLAGS,
    PROTOCOL_SLOTS,
};

}  // namespace

PyObject* new_device_protocol(core::DeviceProtocol protocol) {
  PyTypeObject* type = module_types().device_protocol;
  // The byte is stored as given, without a range check, so a code with no member can exist and
  // repr shows it as "?".
  PyObject* object = type->tp_alloc(type, 0);
  if (object == nullptr) return nullptr;
  reinterpret_cast<ProtocolObject*>(object)->value = static_cast<std::uint8_t>(protocol);
  return object;
}

// This returns false without setting an exception when the object is not a DeviceProtocol or the
// type is not created yet, so callers can try other forms.
bool device_protocol_value(PyObject* object, core::DeviceProtocol& out) {
  PyTypeObject* type = module_types().device_protocol;
  if (type == nullptr || !PyObject_TypeCheck(object, type)) return false;
  out = static_cast<core::DeviceProtocol>(reinterpret_cast<ProtocolObject*>(object)->value);
  return true;
}

PyTypeObject* create_device_protocol_type() {
  PyTypeObject* type = create_type(&PROTOCOL_SPEC);
  if (type == nullptr) return nullptr;
  // The type is published before the members are made because new_device_protocol allocates from
  // module_types().device_protocol.
  module_types().device_protocol = type;  // borrowed until the caller stores it
  for (const auto& member : MEMBERS) {
    PyObject* object = new_device_protocol(member.protocol);
    bool ok = object != nullptr && add_class_attribute(type, member.name, object);
    // Py_XDECREF also covers a null object from a failed allocation.
    Py_XDECREF(object);  // the class dict holds the member from now on
    if (!ok) {
      // Each failure path clears the published pointer before dropping the type, so module_types()
      // is never left pointing at a freed type.
      module_types().device_protocol = nullptr;
      Py_DECREF(type);
      return nullptr;
    }
  }
  if (!finish_type(type)) {
    module_types().device_protocol = nullptr;
    Py_DECREF(type);
    return nullptr;
  }
  return type;
}

}  // namespace tyrn::python
