// DeviceConfig: the device's settings as a mutable Python object.
#include <cstdint>
#include <string>

#include "extension/conversions.h"
#include "extension/entry_point.h"
#include "extension/module_types.h"
#include "extension/record_object.h"
#include "extension/type_setup.h"
#include "extension/value_objects.h"

namespace tyrn::python {
namespace {

using Record = core::DeviceConfig;

// The getter reads the name through read_record_field, giving it a lambda that picks the field out
// of the record and a converter that turns it into a Python str.
PyObject* get_name(PyObject* self, void*) {
  return read_record_field<Record>(
      self, [](const Record& r) { return r.name; },
      [](const std::string& text) {
        // Decoding with "replace" turns bytes that are not valid UTF-8 into U+FFFD, so reading the
        // attribute does not raise because of bad device text.
        return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
      });
}

// The lambda moves the text converted by to_text into the record, so the string is not copied a
// second time.
int set_name(PyObject* self, PyObject* value, void*) {
  return write_record_field<Record, std::string>(
      self, value, "name", to_text, [](Record& r, std::string&& v) { r.name = std::move(v); });
}

// frequency is an unsigned 16-bit value (0 to 65535), which always fits a C long, so
// PyLong_FromLong cannot overflow here.
PyObject* get_frequency(PyObject* self, void*) {
  return read_record_field<Record>(
      self, [](const Record& r) { return r.frequency; },
      [](std::uint16_t frequency) { return PyLong_FromLong(frequency); });
}

int set_frequency(PyObject* self, PyObject* value, void*) {
  return write_record_field<Record, std::uint16_t>(
      self, value, "frequency", to_u16, [](Record& r, std::uint16_t v) { r.frequency = v; });
}

// Every read builds a new DeviceProtocol object; it equals the class member.
PyObject* get_protocol(PyObject* self, void*) {
  return read_record_field<Record>(
      self, [](const Record& r) { return r.protocol; }, new_device_protocol);
}

// The setter accepts whatever to_protocol converts to a core::DeviceProtocol.
int set_protocol(PyObject* self, PyObject* value, void*) {
  return write_record_field<Record, core::DeviceProtocol>(
      self, value, "protocol", to_protocol,
      [](Record& r, core::DeviceProtocol v) { r.protocol = v; });
}

PyGetSetDef CONFIG_GETSET[] = {
    attribute<get_name, set_name>("name"),
    attribute<get_frequency, set_frequency>("frequency"),
    attribute<get_protocol, set_protocol>("protocol"),
    ATTRIBUTES_END,
};

// There is no tp_new slot, and the flags forbid instantiation, so Python code cannot call
// DeviceConfig(); instances come only from new_device_config.
PyType_Slot CONFIG_SLOTS[] = {
    doc_slot("Represents the configuration settings of the TYRN device."),
    table_slot(CONFIG_GETSET),
    slot<Py_tp_dealloc, record_object_dealloc<Record>>(),
    SLOTS_END,
};

PyType_Spec CONFIG_SPEC = {
    "builtins.DeviceConfig",
    sizeof(RecordObject<Record>),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | IMMUTABLE_TYPE_FLAGS,
    CONFIG_SLOTS,
};

}  // namespace

// If finish_type fails, Py_CLEAR releases the new type and nulls it, so the caller gets either a
// finished type or null.
PyTypeObject* create_device_config_type() {
  PyTypeObject* type = create_type(&CONFIG_SPEC);
  if (type != nullptr && !finish_type(type)) Py_CLEAR(type);
  return type;
}

// This relies on the type stored in module_types().device_config, so that type must be created and
// stored before any config is built.
PyObject* new_device_config(const core::DeviceConfig& config) {
  return new_record_object(module_types().device_config, config);
}

}  // namespace tyrn::python
