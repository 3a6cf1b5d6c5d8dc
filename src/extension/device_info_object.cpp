// DeviceInfo: the device's identity as a mutable Python object.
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

using Record = core::DeviceInfo;

// This one converter serves the text field; "replace" turns invalid UTF-8 into U+FFFD, so reading
// the attribute does not raise because of bad bytes.
PyObject* text_to_python(const std::string& text) {
  return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace");
}

PyObject* get_firmware_version(PyObject* self, void*) {
  return read_record_field<Record>(
      self, [](const Record& r) { return r.firmware_version; }, text_to_python);
}

int set_firmware_version(PyObject* self, PyObject* value, void*) {
  return write_record_field<Record, std::string>(
      self, value, "firmware_version", to_text,
      [](Record& r, std::string&& v) { r.firmware_version = std::move(v); });
}

// id is unsigned 64-bit, so it goes through PyLong_FromUnsignedLongLong; a signed conversion could
// not hold values above the signed range.
PyObject* get_id(PyObject* self, void*) {
  return read_record_field<Record>(
      self, [](const Record& r) { return r.id; },
      [](std::uint64_t id) { return PyLong_FromUnsignedLongLong(id); });
}

// to_u64 converts the value, and the lambda stores the result in the record.
int set_id(PyObject* self, PyObject* value, void*) {
  return write_record_field<Record, std::uint64_t>(self, value, "id", to_u64,
                                                   [](Record& r, std::uint64_t v) { r.id = v; });
}

PyGetSetDef INFO_GETSET[] = {
    attribute<get_firmware_version, set_firmware_version>("firmware_version"),
    attribute<get_id, set_id>("id"),
    ATTRIBUTES_END,
};

// There is no tp_new slot, and the flags forbid instantiation, so instances come only from
// new_device_info.
PyType_Slot INFO_SLOTS[] = {
    doc_slot("Represents the information of the TYRN device."),
    table_slot(INFO_GETSET),
    slot<Py_tp_dealloc, record_object_dealloc<Record>>(),
    SLOTS_END,
};

PyType_Spec INFO_SPEC = {
    "builtins.DeviceInfo",
    sizeof(RecordObject<Record>),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | IMMUTABLE_TYPE_FLAGS,
    INFO_SLOTS,
};

}  // namespace

// If finish_type fails, Py_CLEAR drops the new type and nulls it, so the caller gets either a
// finished type or null.
PyTypeObject* create_device_info_type() {
  PyTypeObject* type = create_type(&INFO_SPEC);
  if (type != nullptr && !finish_type(type)) Py_CLEAR(type);
  return type;
}

// This relies on module_types().device_info, which must already hold the created type.
PyObject* new_device_info(const core::DeviceInfo& info) {
  return new_record_object(module_types().device_info, info);
}

}  // namespace tyrn::python
