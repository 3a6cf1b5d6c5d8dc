// TYRNClient: the Python face of one DeviceClient. Every method runs the same steps in
// order: bind the arguments, check the receiver's type, check the owner thread, take the
// borrow, convert the arguments, then call the DeviceClient member (which reports a
// pending background failure before it converts its durations), map the result, and
// release the borrow on the way out. No method lets go of the interpreter while it
// waits; the background threads never need it.
#include <array>
#include <cstdint>
#include <memory>
#include <new>
#include <string>

#include "client/device_client.h"
#include "extension/arg_binding.h"
#include "extension/borrow.h"
#include "extension/client_objects.h"
#include "extension/conversions.h"
#include "extension/data_packet_object.h"
#include "extension/entry_point.h"
#include "extension/error_mapping.h"
#include "extension/module_types.h"
#include "extension/owner_thread.h"
#include "extension/type_setup.h"
#include "extension/value_objects.h"

namespace tyrn::python {
namespace {

constexpr double DEFAULT_TIMEOUT = 0.1;
constexpr double DEFAULT_COMMAND_TIMEOUT = 5.0;

struct ClientState {
  std::unique_ptr<client::DeviceClient> client;
  double timeout;  // the wait of get_data_packets(block=True)
  OwnerThread owner;
  BorrowFlag borrow;
};

struct ClientObject {
  PyObject_HEAD ClientState state;
};

PyObject* new_client_object(PyTypeObject* type, std::unique_ptr<client::DeviceClient> device,
                            double timeout) {
  PyObject* object = type->tp_alloc(type, 0);
  if (object == nullptr) return nullptr;
  new (&reinterpret_cast<ClientObject*>(object)->state)
      ClientState{std::move(device), timeout, {}, {}};
  return object;
}

void client_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  auto* object = reinterpret_cast<ClientObject*>(self);
  object->state.owner.report_foreign_drop(CLIENT_TYPE_PATH, type);
  // Destroying the client stops it even on a foreign thread: the stream, listener and
  // reader threads end and the link is released rather than leaked.
  object->state.~ClientState();
  type->tp_free(self);
  Py_DECREF(type);  // instances of heap types own a reference to their type
}

// The receiver's type, the owner thread and the borrow; null with an exception set.
ClientState* enter_call(PyObject* self, Access access, BorrowGuard& guard) {
  PyTypeObject* type = module_types().client;
  if (!PyObject_TypeCheck(self, type)) {
    std::string name = type_name(Py_TYPE(self));
    PyErr_Format(PyExc_TypeError, "'%s' object cannot be cast as '%s'", name.c_str(), "TYRNClient");
    return nullptr;
  }
  ClientState* state = &reinterpret_cast<ClientObject*>(self)->state;
  if (!state->owner.check(CLIENT_TYPE_PATH)) return nullptr;
  if (!guard.acquire(state->borrow, access)) return nullptr;
  return state;
}

PyObject* none_or_error(const std::expected<void, client::ClientError>& result) {
  if (!result) return raise_client_error(result.error());
  Py_RETURN_NONE;
}

PyObject* bool_or_error(const std::expected<bool, client::ClientError>& result) {
  if (!result) return raise_client_error(result.error());
  return PyBool_FromLong(*result);
}

template <typename Record, typename Wrap>
PyObject* record_or_error(const std::expected<std::optional<Record>, client::ClientError>& result,
                          Wrap wrap) {
  if (!result) return raise_client_error(result.error());
  if (!result->has_value()) Py_RETURN_NONE;
  return wrap(**result);
}

// Binds a method that takes no arguments besides self.
bool bind_none(const char* function, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const Signature signature{function, {}, 0};
  return bind_arguments(signature, args, nargs, kwnames, {});
}

// ---- Constructors ---------------------------------------------------------------------

PyObject* client_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static constexpr const char* names[] = {"port_name", "baud_rate", "timeout"};
  static const Signature signature{"TYRNClient.__new__()", names, 1};
  std::array<PyObject*, 3> bound{};
  if (!bind_arguments(signature, args, kwargs, bound)) return nullptr;
  std::string port_name;
  std::uint32_t baud_rate = DEFAULT_BAUD_RATE;
  double timeout = DEFAULT_TIMEOUT;
  if (!convert_argument("port_name", bound[0], to_text, port_name) ||
      !convert_optional_argument("baud_rate", bound[1], to_optional_baud_rate, baud_rate)) {
    return nullptr;
  }
  if (bound[2] != Py_None && !convert_optional_argument("timeout", bound[2], to_double, timeout)) {
    return nullptr;
  }
  auto opened = client::DeviceClient::open(port_name, baud_rate, timeout);
  if (!opened) return raise_client_error(opened.error());
  return new_client_object(type, std::move(*opened), timeout);
}

PyObject* client_new_mock(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr const char* names[] = {"timeout"};
  static const Signature signature{"TYRNClient.new_mock()", names, 0};
  std::array<PyObject*, 1> bound{};
  if (!bind_arguments(signature, args, nargs, kwnames, bound)) return nullptr;
  double timeout = DEFAULT_TIMEOUT;
  if (!convert_optional_argument("timeout", bound[0], to_double, timeout)) return nullptr;
  auto pair = client::new_mock(timeout);
  if (!pair) return raise_client_error(pair.error());
  PyObject* client_object =
      new_client_object(module_types().client, std::move(pair->client), timeout);
  if (client_object == nullptr) return nullptr;
  PyObject* handle_object = new_mock_handle_object(std::move(pair->handle));
  if (handle_object == nullptr) {
    Py_DECREF(client_object);
    return nullptr;
  }
  PyObject* result = PyTuple_Pack(2, client_object, handle_object);
  Py_DECREF(client_object);  // the tuple holds both now
  Py_DECREF(handle_object);
  return result;
}

// ---- Lifecycle ----------------------------------------------------------------------

PyObject* client_ensure_ok(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) {
  if (!bind_none("TYRNClient.ensure_ok()", args, nargs, kwnames)) return nullptr;
  BorrowGuard guard;
  ClientState* state = enter_call(self, Access::Shared, guard);
  if (state == nullptr) return nullptr;
  return none_or_error(state->client->ensure_ok());
}

PyObject* client_start(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  if (!bind_none("TYRNClient.start()", args, nargs, kwnames)) return nullptr;
  BorrowGuard guard;
  ClientState* state = enter_call(self, Access::Exclusive, guard);
  if (state == nullptr) return nullptr;
  return none_or_error(state->client->start());
}

PyObject* client_stop(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  if (!bind_none("TYRNClient.stop()", args, nargs, kwnames)) return nullptr;
  BorrowGuard guard;
  ClientState* state = enter_call(self, Access::Exclusive, guard);
  if (state == nullptr) return nullptr;
  return none_or_error(state->client->stop());
}

PyObject* client_is_running(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) {
  if (!bind_none("TYRNClient.is_running()", args, nargs, kwnames)) return nullptr;
  BorrowGuard guard;
  ClientState* state = enter_call(self, Access::Shared, guard);
  if (state == nullptr) return nullptr;
  return PyBool_FromLong(state->client->is_running());
}

PyObject* client_enter(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  if (!bind_none("TYRNClient.__enter__()", args, nargs, kwnames)) return nullptr;
  BorrowGuard guard;
  ClientState* state = enter_call(self, Access::ExclusiveOrPanic, guard);
  if (state == nullptr) return nullptr;
  auto started = state->client->start();
  if (!started) return raise_client_error(started.error());
  return Py_NewRef(self);
}

PyObject* client_exit(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr const char* names[] = {"_exc_type", "_exc_value", "_traceback"};
  static const Signature signature{"TYRNClient.__exit__()", names, 3};
  std::array<PyObject*, 3> bound{};
  if (!bind_arguments(signature, args, nargs, kwnames, bound)) return nullptr;
  BorrowGuard guard;
  ClientState* state = enter_call(self, Access::ExclusiveOrPanic, guard);
  if (state == nullptr) return nullptr;
  // Returns None, so an exception raised in the with-block propagates.
  return none_or_error(state->client->exit_context());
}

// ---- Telemetry ----------------------------------------------------------------------

PyObject* client_get_data_packets(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                  PyObject* kwnames) {
  static constexpr const char* names[] = {"block"};
  static const Signature signature{"TYRNClient.get_data_packets()", names, 0};
  std::array<PyObject*, 1> bound{};
  if (!bind_arguments(signature, args, nargs, kwnames, bound)) return nullptr;
  BorrowGuard guard;
  ClientState* state = enter_call(self, Access::Exclusive, guard);
  if (state == nullptr) return nullptr;
  bool block = false;
  if (!convert_optional_argument("block", bound[0], to_flag, block)) return nullptr;
  // The client lets go of the packets only once their list exists, so a failure on the
  // way (out of memory) keeps every one of them for the next call.
  auto packets = state->client->hold_data_packets(block, state->timeout);
  if (!packets) return raise_client_error(packets.error());
  PyObject* list = new_data_packet_list(packets->get());
  if (list != nullptr) state->client->release_data_packets();
  return list;
}

// ---- Command exchange -----------------------------------------------------------------

// Binds and converts the lone `timeout_seconds` of a request method.
ClientState* enter_timeout_call(const char* function, PyObject* self, PyObject* const* args,
                                Py_ssize_t nargs, PyObject* kwnames, BorrowGuard& guard,
                                double& timeout_seconds) {
  static constexpr const char* names[] = {"timeout_seconds"};
  const Signature signature{function, names, 0};
  std::array<PyObject*, 1> bound{};
  if (!bind_arguments(signature, args, nargs, kwnames, bound)) return nullptr;
  ClientState* state = enter_call(self, Access::Exclusive, guard);
  if (state == nullptr) return nullptr;
  timeout_seconds = DEFAULT_COMMAND_TIMEOUT;
  if (!convert_optional_argument("timeout_seconds", bound[0], to_double, timeout_seconds)) {
    return nullptr;
  }
  return state;
}

PyObject* client_get_device_info(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                 PyObject* kwnames) {
  BorrowGuard guard;
  double timeout = 0.0;
  ClientState* state = enter_timeout_call("TYRNClient.get_device_info()", self, args, nargs,
                                          kwnames, guard, timeout);
  if (state == nullptr) return nullptr;
  return record_or_error(state->client->get_device_info(timeout), new_device_info);
}

PyObject* client_get_device_config(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                   PyObject* kwnames) {
  BorrowGuard guard;
  double timeout = 0.0;
  ClientState* state = enter_timeout_call("TYRNClient.get_device_config()", self, args, nargs,
                                          kwnames, guard, timeout);
  if (state == nullptr) return nullptr;
  return record_or_error(state->client->get_device_config(timeout), new_device_config);
}

PyObject* client_get_calibration(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                 PyObject* kwnames) {
  BorrowGuard guard;
  double timeout = 0.0;
  ClientState* state = enter_timeout_call("TYRNClient.get_calibration()", self, args, nargs,
                                          kwnames, guard, timeout);
  if (state == nullptr) return nullptr;
  return record_or_error(state->client->get_calibration(timeout), new_calibration_values);
}

PyObject* client_cancel(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
  BorrowGuard guard;
  double timeout = 0.0;
  ClientState* state =
      enter_timeout_call("TYRNClient.cancel()", self, args, nargs, kwnames, guard, timeout);
  if (state == nullptr) return nullptr;
  return bool_or_error(state->client->cancel(timeout));
}

PyObject* client_reboot(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
  if (!bind_none("TYRNClient.reboot()", args, nargs, kwnames)) return nullptr;
  BorrowGuard guard;
  ClientState* state = enter_call(self, Access::Exclusive, guard);
  if (state == nullptr) return nullptr;
  return none_or_error(state->client->reboot());
}

PyObject* client_set_device_config(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                   PyObject* kwnames) {
  static constexpr const char* names[] = {"name", "frequency", "protocol", "timeout_seconds"};
  static const Signature signature{"TYRNClient.set_device_config()", names, 3};
  std::array<PyObject*, 4> bound{};
  if (!bind_arguments(signature, args, nargs, kwnames, bound)) return nullptr;
  BorrowGuard guard;
  ClientState* state = enter_call(self, Access::Exclusive, guard);
  if (state == nullptr) return nullptr;
  std::string name;
  std::uint16_t frequency = 0;
  core::DeviceProtocol protocol = core::DeviceProtocol::USB;
  double timeout = DEFAULT_COMMAND_TIMEOUT;
  if (!convert_argument("name", bound[0], to_text, name) ||
      !convert_argument("frequency", bound[1], to_u16, frequency) ||
      !convert_argument("protocol", bound[2], to_protocol, protocol) ||
      !convert_optional_argument("timeout_seconds", bound[3], to_double, timeout)) {
    return nullptr;
  }
  return bool_or_error(state->client->set_device_config(name, frequency, protocol, timeout));
}

bool to_vector(PyObject* value, std::array<float, 3>& out) {
  return to_float_array(value, out);
}
bool to_matrix(PyObject* value, std::array<float, 9>& out) {
  return to_float_array(value, out);
}

PyObject* client_set_magnetometer_calibration(PyObject* self, PyObject* const* args,
                                              Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr const char* names[] = {"offsets", "scale_matrix", "timeout_seconds"};
  static const Signature signature{"TYRNClient.set_magnetometer_calibration()", names, 2};
  std::array<PyObject*, 3> bound{};
  if (!bind_arguments(signature, args, nargs, kwnames, bound)) return nullptr;
  BorrowGuard guard;
  ClientState* state = enter_call(self, Access::Exclusive, guard);
  if (state == nullptr) return nullptr;
  std::array<float, 3> offsets{};
  std::array<float, 9> scale_matrix{};
  double timeout = DEFAULT_COMMAND_TIMEOUT;
  if (!convert_argument("offsets", bound[0], to_vector, offsets) ||
      !convert_argument("scale_matrix", bound[1], to_matrix, scale_matrix) ||
      !convert_optional_argument("timeout_seconds", bound[2], to_double, timeout)) {
    return nullptr;
  }
  return bool_or_error(state->client->set_magnetometer_calibration(offsets, scale_matrix, timeout));
}

PyObject* client_set_imu_calibration(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                     PyObject* kwnames) {
  static constexpr const char* names[] = {"accel_offsets", "accel_scale_matrix", "gyro_offsets",
                                          "gyro_scale_matrix", "timeout_seconds"};
  static const Signature signature{"TYRNClient.set_imu_calibration()", names, 4};
  std::array<PyObject*, 5> bound{};
  if (!bind_arguments(signature, args, nargs, kwnames, bound)) return nullptr;
  BorrowGuard guard;
  ClientState* state = enter_call(self, Access::Exclusive, guard);
  if (state == nullptr) return nullptr;
  std::array<float, 3> accel_offsets{};
  std::array<float, 9> accel_scale_matrix{};
  std::array<float, 3> gyro_offsets{};
  std::array<float, 9> gyro_scale_matrix{};
  double timeout = DEFAULT_COMMAND_TIMEOUT;
  if (!convert_argument("accel_offsets", bound[0], to_vector, accel_offsets) ||
      !convert_argument("accel_scale_matrix", bound[1], to_matrix, accel_scale_matrix) ||
      !convert_argument("gyro_offsets", bound[2], to_vector, gyro_offsets) ||
      !convert_argument("gyro_scale_matrix", bound[3], to_matrix, gyro_scale_matrix) ||
      !convert_optional_argument("timeout_seconds", bound[4], to_double, timeout)) {
    return nullptr;
  }
  return bool_or_error(state->client->set_imu_calibration(
      accel_offsets, accel_scale_matrix, gyro_offsets, gyro_scale_matrix, timeout));
}

// ---- Calibration session ----------------------------------------------------------------

PyObject* client_run_and_apply_magnetometer_calibration(PyObject* self, PyObject* const* args,
                                                        Py_ssize_t nargs, PyObject* kwnames) {
  static constexpr const char* names[] = {"collection_duration_seconds", "apply_timeout_seconds"};
  static const Signature signature{"TYRNClient.run_and_apply_magnetometer_calibration()", names, 1};
  std::array<PyObject*, 2> bound{};
  if (!bind_arguments(signature, args, nargs, kwnames, bound)) return nullptr;
  BorrowGuard guard;
  ClientState* state = enter_call(self, Access::Exclusive, guard);
  if (state == nullptr) return nullptr;
  double collection = 0.0;
  double apply_timeout = DEFAULT_COMMAND_TIMEOUT;
  if (!convert_argument("collection_duration_seconds", bound[0], to_double, collection) ||
      !convert_optional_argument("apply_timeout_seconds", bound[1], to_double, apply_timeout)) {
    return nullptr;
  }
  auto outcome = state->client->run_and_apply_magnetometer_calibration(collection, apply_timeout);
  if (!outcome) return raise_client_error(outcome.error());
  if (!outcome->has_value()) Py_RETURN_NONE;
  return PyBool_FromLong(**outcome);
}

// ---- Mock log streaming ---------------------------------------------------------------

PyObject* client_start_mock_log_stream(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                       PyObject* kwnames) {
  static constexpr const char* names[] = {
      "log_path", "realtime", "speed", "chunk_size", "start_timeout_seconds", "cancel_on_finish"};
  static const Signature signature{"TYRNClient.start_mock_log_stream()", names, 1};
  std::array<PyObject*, 6> bound{};
  if (!bind_arguments(signature, args, nargs, kwnames, bound)) return nullptr;
  BorrowGuard guard;
  ClientState* state = enter_call(self, Access::Exclusive, guard);
  if (state == nullptr) return nullptr;
  std::string log_path;
  bool realtime = true;
  double speed = 1.0;
  std::uint64_t chunk_size = 8192;
  double start_timeout = DEFAULT_COMMAND_TIMEOUT;
  bool cancel_on_finish = true;
  if (!convert_argument("log_path", bound[0], to_text, log_path) ||
      !convert_optional_argument("realtime", bound[1], to_flag, realtime) ||
      !convert_optional_argument("speed", bound[2], to_double, speed) ||
      !convert_optional_argument("chunk_size", bound[3], to_u64, chunk_size) ||
      !convert_optional_argument("start_timeout_seconds", bound[4], to_double, start_timeout) ||
      !convert_optional_argument("cancel_on_finish", bound[5], to_flag, cancel_on_finish)) {
    return nullptr;
  }
  return none_or_error(state->client->start_mock_stream(log_path, realtime, speed, chunk_size,
                                                        start_timeout, cancel_on_finish));
}

PyObject* client_is_mock_log_streaming(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                       PyObject* kwnames) {
  if (!bind_none("TYRNClient.is_mock_log_streaming()", args, nargs, kwnames)) return nullptr;
  BorrowGuard guard;
  ClientState* state = enter_call(self, Access::Shared, guard);
  if (state == nullptr) return nullptr;
  return PyBool_FromLong(state->client->is_mock_streaming());
}

PyObject* client_stop_mock_log_stream(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                      PyObject* kwnames) {
  static constexpr const char* names[] = {"cancel_device", "block"};
  static const Signature signature{"TYRNClient.stop_mock_log_stream()", names, 0};
  std::array<PyObject*, 2> bound{};
  if (!bind_arguments(signature, args, nargs, kwnames, bound)) return nullptr;
  BorrowGuard guard;
  ClientState* state = enter_call(self, Access::Exclusive, guard);
  if (state == nullptr) return nullptr;
  bool cancel_device = true;
  bool block = true;
  if (!convert_optional_argument("cancel_device", bound[0], to_flag, cancel_device) ||
      !convert_optional_argument("block", bound[1], to_flag, block)) {
    return nullptr;
  }
  auto sent = state->client->stop_mock_stream(cancel_device, block);
  if (!sent) return raise_client_error(sent.error());
  if (!sent->has_value()) Py_RETURN_NONE;
  return PyLong_FromUnsignedLongLong(**sent);
}

// ---- Class ----------------------------------------------------------------------------

PyMethodDef CLIENT_METHODS[] = {
    static_method<client_new_mock>("new_mock", "new_mock(timeout=0.1)\n--\n\n"),
    method<client_ensure_ok>("ensure_ok", "ensure_ok($self)\n--\n\n"),
    method<client_start>("start", "start($self)\n--\n\n"),
    method<client_stop>("stop", "stop($self)\n--\n\n"),
    method<client_start_mock_log_stream>(
        "start_mock_log_stream",
        "start_mock_log_stream($self, log_path, realtime=True, speed=1.0, chunk_size=8192, "
        "start_timeout_seconds=5.0, cancel_on_finish=True)\n--\n\nStart streaming a mock log "
        "file in the background."),
    method<client_is_mock_log_streaming>("is_mock_log_streaming",
                                         "is_mock_log_streaming($self)\n--\n\n"),
    method<client_stop_mock_log_stream>(
        "stop_mock_log_stream",
        "stop_mock_log_stream($self, cancel_device=True, block=True)\n--\n\n"),
    method<client_get_data_packets>("get_data_packets",
                                    "get_data_packets($self, block=False)\n--\n\n"),
    method<client_get_device_info>("get_device_info",
                                   "get_device_info($self, timeout_seconds=5.0)\n--\n\n"),
    method<client_get_device_config>("get_device_config",
                                     "get_device_config($self, timeout_seconds=5.0)\n--\n\n"),
    method<client_set_device_config>(
        "set_device_config",
        "set_device_config($self, name, frequency, protocol, timeout_seconds=5.0)\n--\n\n"),
    method<client_set_magnetometer_calibration>(
        "set_magnetometer_calibration",
        "set_magnetometer_calibration($self, offsets, scale_matrix, timeout_seconds=5.0)\n--\n\n"),
    method<client_set_imu_calibration>(
        "set_imu_calibration",
        "set_imu_calibration($self, accel_offsets, accel_scale_matrix, gyro_offsets, "
        "gyro_scale_matrix, timeout_seconds=5.0)\n--\n\n"),
    method<client_get_calibration>("get_calibration",
                                   "get_calibration($self, timeout_seconds=5.0)\n--\n\n"),
    method<client_run_and_apply_magnetometer_calibration>(
        "run_and_apply_magnetometer_calibration",
        "run_and_apply_magnetometer_calibration($self, collection_duration_seconds, "
        "apply_timeout_seconds=5.0)\n--\n\nRuns a blocking magnetometer calibration sequence.\n\n"
        "This function will:\n1. Start the calibration listener.\n2. Sleep for "
        "`collection_duration_seconds` (blocking the script).\n3. Stop the listener and "
        "calculate the result.\n4. Apply the result to the device if successful."),
    method<client_cancel>("cancel", "cancel($self, timeout_seconds=5.0)\n--\n\n"),
    method<client_reboot>("reboot", "reboot($self)\n--\n\n"),
    method<client_is_running>("is_running", "is_running($self)\n--\n\n"),
    method<client_enter>("__enter__", "__enter__($self)\n--\n\n"),
    method<client_exit>("__exit__", "__exit__($self, _exc_type, _exc_value, _traceback)\n--\n\n"),
    METHODS_END,
};

PyType_Slot CLIENT_SLOTS[] = {
    doc_slot("TYRNClient(port_name, baud_rate=2000000, timeout=0.1)\n--\n\n"),
    slot<Py_tp_new, client_new>(),
    slot<Py_tp_dealloc, client_dealloc>(),
    table_slot(CLIENT_METHODS),
    SLOTS_END,
};

PyType_Spec CLIENT_SPEC = {
    "builtins.TYRNClient", sizeof(ClientObject), 0, Py_TPFLAGS_DEFAULT | IMMUTABLE_TYPE_FLAGS,
    CLIENT_SLOTS,
};

}  // namespace

PyTypeObject* create_client_type() {
  PyTypeObject* type = create_type(&CLIENT_SPEC);
  if (type != nullptr && !finish_type(type)) Py_CLEAR(type);
  return type;
}

}  // namespace tyrn::python
