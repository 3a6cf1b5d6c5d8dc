// MockDeviceHandle: the device's side of a mock link, handed out only by
// TYRNClient.new_mock. Its methods need shared access only; the handle's own locks
// order the bytes.
#include <array>
#include <cstdint>
#include <memory>
#include <new>
#include <string>

#include "extension/arg_binding.h"
#include "extension/borrow.h"
#include "extension/client_objects.h"
#include "extension/conversions.h"
#include "extension/entry_point.h"
#include "extension/error_mapping.h"
#include "extension/module_types.h"
#include "extension/owner_thread.h"
#include "extension/type_setup.h"

namespace tyrn::python {
namespace {

struct HandleState {
  std::unique_ptr<client::MockDeviceHandle> handle;
  OwnerThread owner;
  BorrowFlag borrow;
};

struct HandleObject {
  PyObject_HEAD HandleState state;
};

void handle_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  auto* object = reinterpret_cast<HandleObject*>(self);
  object->state.owner.report_foreign_drop(MOCK_HANDLE_TYPE_PATH, type);
  object->state.~HandleState();
  type->tp_free(self);
  Py_DECREF(type);  // instances of heap types own a reference to their type
}

HandleState* enter_call(PyObject* self, BorrowGuard& guard) {
  PyTypeObject* type = module_types().mock_handle;
  if (!PyObject_TypeCheck(self, type)) {
    std::string name = type_name(Py_TYPE(self));
    PyErr_Format(PyExc_TypeError, "'%s' object cannot be cast as '%s'", name.c_str(),
                 "MockDeviceHandle");
    return nullptr;
  }
  HandleState* state = &reinterpret_cast<HandleObject*>(self)->state;
  if (!state->owner.check(MOCK_HANDLE_TYPE_PATH)) return nullptr;
  if (!guard.acquire(state->borrow, Access::Shared)) return nullptr;
  return state;
}

PyObject* handle_inject_response(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                 PyObject* kwnames) {
  static constexpr const char* names[] = {"identifier", "payload"};
  static const Signature signature{"MockDeviceHandle.inject_response()", names, 2};
  std::array<PyObject*, 2> bound{};
  if (!bind_arguments(signature, args, nargs, kwnames, bound)) return nullptr;
  BorrowGuard guard;
  HandleState* state = enter_call(self, guard);
  if (state == nullptr) return nullptr;
  std::uint16_t identifier = 0;
  core::Bytes payload;
  if (!convert_argument("identifier", bound[0], to_u16, identifier) ||
      !convert_argument("payload", bound[1], to_payload, payload)) {
    return nullptr;
  }
  state->handle->inject_response(identifier, payload);
  Py_RETURN_NONE;
}

PyObject* handle_wait_for_command_identifier(PyObject* self, PyObject* const* args,
                                             Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr const char* names[] = {"timeout_seconds"};
  static const Signature signature{"MockDeviceHandle.wait_for_command_identifier()", names, 1};
  std::array<PyObject*, 1> bound{};
  if (!bind_arguments(signature, args, nargs, kwnames, bound)) return nullptr;
  BorrowGuard guard;
  HandleState* state = enter_call(self, guard);
  if (state == nullptr) return nullptr;
  double timeout = 0.0;
  if (!convert_argument("timeout_seconds", bound[0], to_double, timeout)) return nullptr;
  auto identifier = state->handle->wait_for_command_identifier(timeout);
  if (!identifier) return raise_client_error(identifier.error());
  if (!identifier->has_value()) Py_RETURN_NONE;
  return PyLong_FromLong(**identifier);
}

PyMethodDef HANDLE_METHODS[] = {
    method<handle_inject_response>("inject_response",
                                   "inject_response($self, identifier, payload)\n--\n\n"),
    method<handle_wait_for_command_identifier>(
        "wait_for_command_identifier",
        "wait_for_command_identifier($self, timeout_seconds)\n--\n\n"),
    METHODS_END,
};

PyType_Slot HANDLE_SLOTS[] = {
    slot<Py_tp_dealloc, handle_dealloc>(),
    table_slot(HANDLE_METHODS),
    SLOTS_END,
};

PyType_Spec HANDLE_SPEC = {
    "builtins.MockDeviceHandle",
    sizeof(HandleObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | IMMUTABLE_TYPE_FLAGS,
    HANDLE_SLOTS,
};

}  // namespace

PyTypeObject* create_mock_handle_type() {
  PyTypeObject* type = create_type(&HANDLE_SPEC);
  if (type != nullptr && !finish_type(type)) Py_CLEAR(type);
  return type;
}

PyObject* new_mock_handle_object(std::unique_ptr<client::MockDeviceHandle> handle) {
  PyTypeObject* type = module_types().mock_handle;
  PyObject* object = type->tp_alloc(type, 0);
  if (object == nullptr) return nullptr;
  new (&reinterpret_cast<HandleObject*>(object)->state) HandleState{std::move(handle), {}, {}};
  return object;
}

}  // namespace tyrn::python
