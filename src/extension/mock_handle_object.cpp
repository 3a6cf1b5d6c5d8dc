// MockDeviceHandle: the device's side of a mock link, handed out only by
// TYRNClient.new_mock. Its methods need shared access only; the handle's own locks
// order the bytes.
#include <cstdint>
#include <memory>

#include "extension/client_objects.h"
#include "extension/conversions.h"
#include "extension/detached.h"
#include "extension/entry_point.h"
#include "extension/error_mapping.h"
#include "extension/function_def.h"
#include "extension/module_types.h"
#include "extension/service_object.h"
#include "extension/type_setup.h"

namespace tyrn::python {
namespace {

// HANDLE is derived from this spec name at compile time and names the class in both method
// definitions and in HandleState::CLASS_NAME.
constexpr const char* HANDLE_SPEC_NAME = "builtins.MockDeviceHandle";
constexpr const char* HANDLE = class_name_of(HANDLE_SPEC_NAME);

// State kept inside each ServiceObject<HandleState>. type() reads the class from module_types(),
// so it is only usable after create_mock_handle_type's result has been stored there during module
// initialisation.
struct HandleState {
  static constexpr const char* CLASS_NAME = HANDLE;
  static PyTypeObject* type() { return module_types().mock_handle; }

  // Moved in by new_mock_handle_object; both methods dereference it directly.
  std::unique_ptr<client::MockDeviceHandle> handle;
  OwnerThread owner;
  BorrowFlag borrow;
};

// Parameter specs that bind matches, by position or by keyword, before any conversion runs.
constexpr auto INJECT_RESPONSE =
    method_def(HANDLE, "inject_response", {{"identifier"}, {"payload"}});
constexpr auto WAIT_FOR_COMMAND_IDENTIFIER =
    method_def(HANDLE, "wait_for_command_identifier", {{"timeout_seconds"}});

// Enters the call first, then converts identifier to 16 bits and payload to core::Bytes. The
// identifier is converted first, so a bad identifier is reported before the payload is looked at.
// The handle is called while still attached to the interpreter, and the call returns None.
PyObject* handle_inject_response(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                 PyObject* kwnames) {
  Arguments<INJECT_RESPONSE> arguments;
  if (!arguments.bind(args, nargs, kwnames)) return nullptr;
  BorrowGuard guard;
  // The guard is declared before the state so it outlives every use of it; a null state passes on
  // whatever enter_call raised.
  HandleState* state = enter_call<HandleState>(self, Access::Shared, guard);
  if (state == nullptr) return nullptr;
  std::uint16_t identifier = 0;
  core::Bytes payload;
  if (!arguments.convert<0>(to_u16, identifier) || !arguments.convert<1>(to_payload, payload)) {
    return nullptr;
  }
  state->handle->inject_response(identifier, payload);
  Py_RETURN_NONE;
}

// Blocks for up to timeout seconds inside detached(). The result has two layers: an error raises a
// client error, an empty inner value gives None, and otherwise the identifier comes back as an
// int.
PyObject* handle_wait_for_command_identifier(PyObject* self, PyObject* const* args,
                                             Py_ssize_t nargs, PyObject* kwnames) {
  Arguments<WAIT_FOR_COMMAND_IDENTIFIER> arguments;
  if (!arguments.bind(args, nargs, kwnames)) return nullptr;
  BorrowGuard guard;
  HandleState* state = enter_call<HandleState>(self, Access::Shared, guard);
  if (state == nullptr) return nullptr;
  double timeout = 0.0;
  if (!arguments.convert<0>(to_double, timeout)) return nullptr;
  // Capturing by reference holds because detached returns only after the lambda has run, while
  // state and timeout are still in scope.
  auto identifier = detached(OnSignal::Handle,
                             [&] { return state->handle->wait_for_command_identifier(timeout); });
  if (!identifier) return raise_client_error(identifier.error());
  if (!identifier->has_value()) Py_RETURN_NONE;
  // **identifier unwraps both layers: an outcome holding identifier 513 returns the int 513.
  return PyLong_FromLong(**identifier);
}

PyMethodDef HANDLE_METHODS[] = {
    method<handle_inject_response, INJECT_RESPONSE>(),
    method<handle_wait_for_command_identifier, WAIT_FOR_COMMAND_IDENTIFIER>(),
    METHODS_END,
};

PyType_Slot HANDLE_SLOTS[] = {
    slot<Py_tp_dealloc, service_dealloc<HandleState>>(),
    table_slot(HANDLE_METHODS),
    SLOTS_END,
};

// Py_TPFLAGS_DISALLOW_INSTANTIATION stops Python code from calling the class, so objects come only
// from new_mock_handle_object.
PyType_Spec HANDLE_SPEC = {
    HANDLE_SPEC_NAME,
    sizeof(ServiceObject<HandleState>),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | IMMUTABLE_TYPE_FLAGS,
    HANDLE_SLOTS,
};

}  // namespace

// Returns a new type, or null with the error set; if finish_type fails, the half-made type is
// released so create_types sees null.
PyTypeObject* create_mock_handle_type() {
  PyTypeObject* type = create_type(&HANDLE_SPEC);
  if (type != nullptr && !finish_type(type)) Py_CLEAR(type);
  return type;
}

// Needs module_types().mock_handle to be set already, which create_types does before any handle
// can be made.
PyObject* new_mock_handle_object(std::unique_ptr<client::MockDeviceHandle> handle) {
  return new_service_object<HandleState>(module_types().mock_handle, std::move(handle));
}

}  // namespace tyrn::python
