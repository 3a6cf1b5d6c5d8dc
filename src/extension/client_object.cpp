// TYRNClient: the Python face of one DeviceClient. Every method runs the same steps in
// order: bind the arguments, check the receiver's type, check the owner thread, take the
// borrow, convert the arguments, then call the DeviceClient member (which reports a
// pending background failure before it converts its durations), map the result, and
// release the borrow on the way out. Every method that can wait does so detached from
// the interpreter (detached.h), still holding its borrow; the background threads never
// need the interpreter.
#include <array>
#include <cstdint>
#include <memory>
#include <new>
#include <string>

#include "client/device_client.h"
#include "extension/client_objects.h"
#include "extension/conversions.h"
#include "extension/data_packet_object.h"
#include "extension/detached.h"
#include "extension/entry_point.h"
#include "extension/error_mapping.h"
#include "extension/function_def.h"
#include "extension/module_types.h"
#include "extension/panic_exception.h"
#include "extension/service_object.h"
#include "extension/telemetry_signal_api.h"
#include "extension/type_setup.h"
#include "extension/value_objects.h"

namespace tyrn::python {
namespace {

constexpr const char* CLIENT_SPEC_NAME = "builtins.TYRNClient";
// class_name_of derives the class name from the spec name. Every Signature in this file shows it
// as the function's owner in messages.
constexpr const char* CLIENT = class_name_of(CLIENT_SPEC_NAME);

// The state behind each TYRNClient object. enter_call uses CLASS_NAME and type() to check the
// receiver, `owner` to check the calling thread, and `borrow` to admit or refuse the call.
struct ClientState {
  static constexpr const char* CLASS_NAME = CLIENT;
  static PyTypeObject* type() { return module_types().client; }

  std::unique_ptr<client::DeviceClient> client;
  client::ClientTimeout timeout;  // converted once, when the client was made
  OwnerThread owner;
  BorrowFlag borrow;
};

// Returns null with an exception set when the receiver type, owner thread or borrow is refused.
// Otherwise `guard` holds the borrow until the caller's scope ends.
ClientState* enter(PyObject* self, Access access, BorrowGuard& guard) {
  return enter_call<ClientState>(self, access, guard);
}

// An empty success becomes None, and a ClientError becomes the Python exception chosen by
// raise_client_error.
PyObject* none_or_error(const std::expected<void, client::ClientError>& result) {
  if (!result) return raise_client_error(result.error());
  Py_RETURN_NONE;
}

PyObject* bool_or_error(const std::expected<bool, client::ClientError>& result) {
  if (!result) return raise_client_error(result.error());
  return PyBool_FromLong(*result);
}

// Three outcomes: an error raises, an empty optional gives None, and a value is passed to `wrap`,
// which builds the matching Python object.
template <typename Record, typename Wrap>
PyObject* record_or_error(const std::expected<std::optional<Record>, client::ClientError>& result,
                          Wrap wrap) {
  if (!result) return raise_client_error(result.error());
  if (!result->has_value()) Py_RETURN_NONE;
  return wrap(**result);
}

// ---- The methods' parameters -------------------------------------------------------------

constexpr Parameter COMMAND_TIMEOUT{"timeout_seconds", "5.0"};

// None given for the constructor's baud_rate or timeout also means the default.
constexpr auto NEW = constructor_def(
    CLIENT, {{"port_name"}, {"baud_rate", "2000000", true}, {"timeout", "0.1", true}});
// new_mock takes only a timeout, which defaults to 0.1 seconds as the constructor's does.
constexpr auto NEW_MOCK = static_method_def(CLIENT, "new_mock", {{"timeout", "0.1"}});
constexpr auto ENSURE_OK = method_def(CLIENT, "ensure_ok");
constexpr auto START = method_def(CLIENT, "start");
constexpr auto STOP = method_def(CLIENT, "stop");
constexpr auto START_MOCK_LOG_STREAM =
    method_def(CLIENT, "start_mock_log_stream",
               {{"log_path"},
                {"realtime", "True"},
                {"speed", "1.0"},
                {"chunk_size", "8192"},
                {"start_timeout_seconds", "5.0"},
                {"cancel_on_finish", "True"}},
               "Start streaming a mock log file in the background.");
constexpr auto IS_MOCK_LOG_STREAMING = method_def(CLIENT, "is_mock_log_streaming");
constexpr auto STOP_MOCK_LOG_STREAM =
    method_def(CLIENT, "stop_mock_log_stream", {{"cancel_device", "True"}, {"block", "True"}});
constexpr auto GET_DATA_PACKETS = method_def(CLIENT, "get_data_packets", {{"block", "False"}});
constexpr auto GET_DEVICE_INFO = method_def(CLIENT, "get_device_info", {COMMAND_TIMEOUT});
constexpr auto GET_DEVICE_CONFIG = method_def(CLIENT, "get_device_config", {COMMAND_TIMEOUT});
constexpr auto SET_DEVICE_CONFIG = method_def(
    CLIENT, "set_device_config", {{"name"}, {"frequency"}, {"protocol"}, COMMAND_TIMEOUT});
constexpr auto SET_MAGNETOMETER_CALIBRATION = method_def(
    CLIENT, "set_magnetometer_calibration", {{"offsets"}, {"scale_matrix"}, COMMAND_TIMEOUT});
constexpr auto SET_IMU_CALIBRATION = method_def(CLIENT, "set_imu_calibration",
                                                {{"accel_offsets"},
                                                 {"accel_scale_matrix"},
                                                 {"gyro_offsets"},
                                                 {"gyro_scale_matrix"},
                                                 COMMAND_TIMEOUT});
constexpr auto GET_CALIBRATION = method_def(CLIENT, "get_calibration", {COMMAND_TIMEOUT});
constexpr auto RUN_AND_APPLY_MAGNETOMETER_CALIBRATION =
    method_def(CLIENT, "run_and_apply_magnetometer_calibration",
               {{"collection_duration_seconds"}, {"apply_timeout_seconds", "5.0"}},
               "Runs a blocking magnetometer calibration sequence.\n\nThis function will:\n"
               "1. Start the calibration listener.\n2. Sleep for `collection_duration_seconds` "
               "(blocking the script).\n3. Stop the listener and calculate the result.\n"
               "4. Apply the result to the device if successful.");
constexpr auto CANCEL = method_def(CLIENT, "cancel", {COMMAND_TIMEOUT});
constexpr auto REBOOT = method_def(CLIENT, "reboot");
constexpr auto IS_RUNNING = method_def(CLIENT, "is_running");
constexpr auto ENTER = method_def(CLIENT, "__enter__");
// All three exception parameters are required, but client_exit only binds them and never reads
// them.
constexpr auto EXIT =
    method_def(CLIENT, "__exit__", {{"_exc_type"}, {"_exc_value"}, {"_traceback"}});

// ---- Constructors ---------------------------------------------------------------------

PyObject* client_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  // Conversions run in parameter order and stop at the first failure. Only the first bad argument
  // is reported, with its name as a prefix.
  Arguments<NEW> arguments;
  if (!arguments.bind(args, kwargs)) return nullptr;
  std::string port_name;
  std::uint32_t baud_rate = 0;
  double seconds = 0.0;
  if (!arguments.convert<0>(to_text, port_name) || !arguments.convert<1>(to_u32, baud_rate) ||
      !arguments.convert<2>(to_double, seconds)) {
    return nullptr;
  }
  // The timeout is converted once here and stored in the object's state. get_data_packets later
  // reuses its `wait` part.
  const auto timeout = client::client_timeout(seconds);
  // Opening runs detached with OnSignal::Finish, like start, stop, __enter__ and __exit__. The
  // request methods use OnSignal::Handle instead.
  auto opened = detached(OnSignal::Finish,
                         [&] { return client::DeviceClient::open(port_name, baud_rate, timeout); });
  if (!opened) return raise_client_error(opened.error());
  // The opened DeviceClient moves into the new object along with its converted timeout.
  return new_service_object<ClientState>(type, std::move(*opened), timeout);
}

PyObject* client_new_mock(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Arguments<NEW_MOCK> arguments;
  if (!arguments.bind(args, nargs, kwnames)) return nullptr;
  double seconds = 0.0;
  if (!arguments.convert<0>(to_double, seconds)) return nullptr;
  const auto timeout = client::client_timeout(seconds);
  // Builds a mock client paired with a handle. The method returns them as the tuple (client,
  // handle).
  auto pair = client::new_mock(timeout);
  if (!pair) return raise_client_error(pair.error());
  PyObject* client_object =
      new_service_object<ClientState>(module_types().client, std::move(pair->client), timeout);
  // Returning here leaves pair->handle unmoved, so it is destroyed along with `pair`.
  if (client_object == nullptr) return nullptr;
  PyObject* handle_object = new_mock_handle_object(std::move(pair->handle));
  if (handle_object == nullptr) {
    Py_DECREF(client_object);
    return nullptr;
  }
  // PyTuple_Pack takes its own references, so both locals are released whether or not packing
  // succeeded. A null result carries the packing exception.
  PyObject* result = PyTuple_Pack(2, client_object, handle_object);
  Py_DECREF(client_object);  // the tuple holds both now
  Py_DECREF(handle_object);
  return result;
}

// ---- Lifecycle ----------------------------------------------------------------------

PyObject* client_ensure_ok(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) {
  if (!Arguments<ENSURE_OK>().bind(args, nargs, kwnames)) return nullptr;
  BorrowGuard guard;
  // Shared access lets ensure_ok run alongside other shared calls, such as is_running. An
  // exclusive call in progress refuses it with "Already mutably borrowed".
  ClientState* state = enter(self, Access::Shared, guard);
  if (state == nullptr) return nullptr;
  return none_or_error(state->client->ensure_ok());
}

PyObject* client_start(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  if (!Arguments<START>().bind(args, nargs, kwnames)) return nullptr;
  BorrowGuard guard;
  // Exclusive access: a start while any other call holds this client is refused with "Already
  // borrowed".
  ClientState* state = enter(self, Access::Exclusive, guard);
  if (state == nullptr) return nullptr;
  return none_or_error(detached(OnSignal::Finish, [&] { return state->client->start(); }));
}

PyObject* client_stop(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  if (!Arguments<STOP>().bind(args, nargs, kwnames)) return nullptr;
  BorrowGuard guard;
  ClientState* state = enter(self, Access::Exclusive, guard);
  if (state == nullptr) return nullptr;
  return none_or_error(detached(OnSignal::Finish, [&] { return state->client->stop(); }));
}

PyObject* client_is_running(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) {
  if (!Arguments<IS_RUNNING>().bind(args, nargs, kwnames)) return nullptr;
  BorrowGuard guard;
  ClientState* state = enter(self, Access::Shared, guard);
  if (state == nullptr) return nullptr;
  // Answers without detaching and without an error path.
  return PyBool_FromLong(state->client->is_running());
}

PyObject* client_enter(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  if (!Arguments<ENTER>().bind(args, nargs, kwnames)) return nullptr;
  BorrowGuard guard;
  // ExclusiveOrPanic makes a with-statement on a busy client raise PanicException rather than
  // RuntimeError. __exit__ below does the same.
  ClientState* state = enter(self, Access::ExclusiveOrPanic, guard);
  if (state == nullptr) return nullptr;
  auto started = detached(OnSignal::Finish, [&] { return state->client->start(); });
  if (!started) return raise_client_error(started.error());
  // Returns self with a new reference, so `with client as c` binds the client itself.
  return Py_NewRef(self);
}

PyObject* client_exit(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  if (!Arguments<EXIT>().bind(args, nargs, kwnames)) return nullptr;
  BorrowGuard guard;
  ClientState* state = enter(self, Access::ExclusiveOrPanic, guard);
  if (state == nullptr) return nullptr;
  // Returns None, so an exception raised in the with-block propagates.
  return none_or_error(detached(OnSignal::Finish, [&] { return state->client->exit_context(); }));
}

// ---- Telemetry ----------------------------------------------------------------------

PyObject* client_get_data_packets(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                  PyObject* kwnames) {
  Arguments<GET_DATA_PACKETS> arguments;
  if (!arguments.bind(args, nargs, kwnames)) return nullptr;
  BorrowGuard guard;
  // The borrow is taken before `block` is converted, the same order every method here follows.
  ClientState* state = enter(self, Access::Exclusive, guard);
  if (state == nullptr) return nullptr;
  bool block = false;
  if (!arguments.convert<0>(to_flag, block)) return nullptr;
  // The client lets go of the packets only once their list exists, so a failure on the
  // way (out of memory) keeps every one of them for the next call.
  const auto read_out = [&] {
    // Passes the wait time stored in the object's state, the one converted when the client was
    // made.
    return state->client->hold_data_packets(block, state->timeout.wait);
  };
  // A read-out that does not wait keeps the interpreter: letting go of it would only hand
  // it to another thread in the middle of a caller's polling loop.
  auto packets = block ? detached(OnSignal::Handle, read_out) : read_out();
  if (!packets) return raise_client_error(packets.error());
  PyObject* list = new_data_packet_list(packets->get());
  // Release happens while the exclusive borrow is still held, so no other call can see the held
  // packets between the read-out and the release.
  if (list != nullptr) state->client->release_data_packets();
  return list;
}

// ---- Command exchange -----------------------------------------------------------------

// Binds and converts the lone `timeout_seconds` of a request method.
template <const auto& Def>
ClientState* enter_timeout_call(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kwnames, BorrowGuard& guard, double& timeout_seconds) {
  Arguments<Def> arguments;
  if (!arguments.bind(args, nargs, kwnames)) return nullptr;
  ClientState* state = enter(self, Access::Exclusive, guard);
  if (state == nullptr) return nullptr;
  // `template` is needed because the type of `arguments` depends on Def.
  if (!arguments.template convert<0>(to_double, timeout_seconds)) return nullptr;
  return state;
}

PyObject* client_get_device_info(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                 PyObject* kwnames) {
  BorrowGuard guard;
  double timeout = 0.0;
  ClientState* state =
      enter_timeout_call<GET_DEVICE_INFO>(self, args, nargs, kwnames, guard, timeout);
  if (state == nullptr) return nullptr;
  // Either raises, returns None for an empty optional, or wraps the DeviceInfo with
  // new_device_info.
  return record_or_error(
      detached(OnSignal::Handle, [&] { return state->client->get_device_info(timeout); }),
      new_device_info);
}

PyObject* client_get_device_config(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                   PyObject* kwnames) {
  BorrowGuard guard;
  double timeout = 0.0;
  ClientState* state =
      enter_timeout_call<GET_DEVICE_CONFIG>(self, args, nargs, kwnames, guard, timeout);
  if (state == nullptr) return nullptr;
  return record_or_error(
      detached(OnSignal::Handle, [&] { return state->client->get_device_config(timeout); }),
      new_device_config);
}

PyObject* client_get_calibration(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                 PyObject* kwnames) {
  BorrowGuard guard;
  double timeout = 0.0;
  ClientState* state =
      enter_timeout_call<GET_CALIBRATION>(self, args, nargs, kwnames, guard, timeout);
  if (state == nullptr) return nullptr;
  return record_or_error(
      detached(OnSignal::Handle, [&] { return state->client->get_calibration(timeout); }),
      new_calibration_values);
}

PyObject* client_cancel(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
  BorrowGuard guard;
  double timeout = 0.0;
  ClientState* state = enter_timeout_call<CANCEL>(self, args, nargs, kwnames, guard, timeout);
  if (state == nullptr) return nullptr;
  // The client's bool becomes True or False; an error raises instead.
  return bool_or_error(detached(OnSignal::Handle, [&] { return state->client->cancel(timeout); }));
}

PyObject* client_reboot(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                        PyObject* kwnames) {
  if (!Arguments<REBOOT>().bind(args, nargs, kwnames)) return nullptr;
  BorrowGuard guard;
  ClientState* state = enter(self, Access::Exclusive, guard);
  if (state == nullptr) return nullptr;
  // Called without detaching, unlike the other request methods, and it takes no timeout parameter.
  return none_or_error(state->client->reboot());
}

PyObject* client_set_device_config(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                   PyObject* kwnames) {
  Arguments<SET_DEVICE_CONFIG> arguments;
  if (!arguments.bind(args, nargs, kwnames)) return nullptr;
  BorrowGuard guard;
  ClientState* state = enter(self, Access::Exclusive, guard);
  if (state == nullptr) return nullptr;
  std::string name;
  std::uint16_t frequency = 0;
  core::DeviceProtocol protocol = core::DeviceProtocol::USB;
  double timeout = 0.0;
  // Converted in order name, frequency, protocol, timeout. to_u16 limits the frequency to the u16
  // written on the wire.
  if (!arguments.convert<0>(to_text, name) || !arguments.convert<1>(to_u16, frequency) ||
      !arguments.convert<2>(to_protocol, protocol) || !arguments.convert<3>(to_double, timeout)) {
    return nullptr;
  }
  return bool_or_error(detached(OnSignal::Handle, [&] {
    return state->client->set_device_config(name, frequency, protocol, timeout);
  }));
}

// Wrappers with a fixed width, so that convert<I> gets one plain function for vectors of 3 and one
// for row-major 3×3 matrices of 9.
bool to_vector(PyObject* value, std::array<float, 3>& out) {
  return to_float_array(value, out);
}
bool to_matrix(PyObject* value, std::array<float, 9>& out) {
  return to_float_array(value, out);
}

PyObject* client_set_magnetometer_calibration(PyObject* self, PyObject* const* args,
                                              Py_ssize_t nargs, PyObject* kwnames) {
  Arguments<SET_MAGNETOMETER_CALIBRATION> arguments;
  if (!arguments.bind(args, nargs, kwnames)) return nullptr;
  BorrowGuard guard;
  ClientState* state = enter(self, Access::Exclusive, guard);
  if (state == nullptr) return nullptr;
  std::array<float, 3> offsets{};
  std::array<float, 9> scale_matrix{};
  double timeout = 0.0;
  // The offsets convert to 3 floats and the scale matrix to 9 floats before the timeout is read.
  if (!arguments.convert<0>(to_vector, offsets) || !arguments.convert<1>(to_matrix, scale_matrix) ||
      !arguments.convert<2>(to_double, timeout)) {
    return nullptr;
  }
  return bool_or_error(detached(OnSignal::Handle, [&] {
    return state->client->set_magnetometer_calibration(offsets, scale_matrix, timeout);
  }));
}

PyObject* client_set_imu_calibration(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                     PyObject* kwnames) {
  Arguments<SET_IMU_CALIBRATION> arguments;
  if (!arguments.bind(args, nargs, kwnames)) return nullptr;
  BorrowGuard guard;
  ClientState* state = enter(self, Access::Exclusive, guard);
  if (state == nullptr) return nullptr;
  std::array<float, 3> accel_offsets{};
  std::array<float, 9> accel_scale_matrix{};
  std::array<float, 3> gyro_offsets{};
  std::array<float, 9> gyro_scale_matrix{};
  double timeout = 0.0;
  // The four arrays convert in parameter order, vector then matrix for each sensor, followed by
  // the timeout.
  if (!arguments.convert<0>(to_vector, accel_offsets) ||
      !arguments.convert<1>(to_matrix, accel_scale_matrix) ||
      !arguments.convert<2>(to_vector, gyro_offsets) ||
      !arguments.convert<3>(to_matrix, gyro_scale_matrix) ||
      !arguments.convert<4>(to_double, timeout)) {
    return nullptr;
  }
  return bool_or_error(detached(OnSignal::Handle, [&] {
    return state->client->set_imu_calibration(accel_offsets, accel_scale_matrix, gyro_offsets,
                                              gyro_scale_matrix, timeout);
  }));
}

// ---- Calibration session ----------------------------------------------------------------

PyObject* client_run_and_apply_magnetometer_calibration(PyObject* self, PyObject* const* args,
                                                        Py_ssize_t nargs, PyObject* kwnames) {
  Arguments<RUN_AND_APPLY_MAGNETOMETER_CALIBRATION> arguments;
  if (!arguments.bind(args, nargs, kwnames)) return nullptr;
  BorrowGuard guard;
  ClientState* state = enter(self, Access::Exclusive, guard);
  if (state == nullptr) return nullptr;
  double collection = 0.0;
  double apply_timeout = 0.0;
  if (!arguments.convert<0>(to_double, collection) ||
      !arguments.convert<1>(to_double, apply_timeout)) {
    return nullptr;
  }
  // The client spends `collection` seconds collecting, so the whole run is detached. The exclusive
  // borrow stays held throughout, and any other call on this client is refused until it ends.
  auto outcome = detached(OnSignal::Handle, [&] {
    return state->client->run_and_apply_magnetometer_calibration(collection, apply_timeout);
  });
  if (!outcome) return raise_client_error(outcome.error());
  // An empty optional gives None; otherwise the result is the bool outcome.
  if (!outcome->has_value()) Py_RETURN_NONE;
  return PyBool_FromLong(**outcome);
}

// ---- Mock log streaming ---------------------------------------------------------------

PyObject* client_start_mock_log_stream(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                       PyObject* kwnames) {
  Arguments<START_MOCK_LOG_STREAM> arguments;
  if (!arguments.bind(args, nargs, kwnames)) return nullptr;
  BorrowGuard guard;
  ClientState* state = enter(self, Access::Exclusive, guard);
  if (state == nullptr) return nullptr;
  std::string log_path;
  bool realtime = false;
  double speed = 0.0;
  // The chunk size converts to a u64, while speed and the start timeout stay doubles for the
  // client to interpret.
  std::uint64_t chunk_size = 0;
  double start_timeout = 0.0;
  bool cancel_on_finish = false;
  if (!arguments.convert<0>(to_text, log_path) || !arguments.convert<1>(to_flag, realtime) ||
      !arguments.convert<2>(to_double, speed) || !arguments.convert<3>(to_u64, chunk_size) ||
      !arguments.convert<4>(to_double, start_timeout) ||
      !arguments.convert<5>(to_flag, cancel_on_finish)) {
    return nullptr;
  }
  // The client receives the stream settings exactly as converted; it reports failures through the
  // returned error.
  return none_or_error(detached(OnSignal::Handle, [&] {
    return state->client->start_mock_stream(log_path, realtime, speed, chunk_size, start_timeout,
                                            cancel_on_finish);
  }));
}

PyObject* client_is_mock_log_streaming(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                       PyObject* kwnames) {
  if (!Arguments<IS_MOCK_LOG_STREAMING>().bind(args, nargs, kwnames)) return nullptr;
  BorrowGuard guard;
  ClientState* state = enter(self, Access::Shared, guard);
  if (state == nullptr) return nullptr;
  // Shared access, like is_running: it reads state without detaching.
  return PyBool_FromLong(state->client->is_mock_streaming());
}

PyObject* client_stop_mock_log_stream(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                      PyObject* kwnames) {
  Arguments<STOP_MOCK_LOG_STREAM> arguments;
  if (!arguments.bind(args, nargs, kwnames)) return nullptr;
  BorrowGuard guard;
  ClientState* state = enter(self, Access::Exclusive, guard);
  if (state == nullptr) return nullptr;
  bool cancel_device = false;
  bool block = false;
  if (!arguments.convert<0>(to_flag, cancel_device) || !arguments.convert<1>(to_flag, block)) {
    return nullptr;
  }
  auto sent = detached(OnSignal::Handle,
                       [&] { return state->client->stop_mock_stream(cancel_device, block); });
  if (!sent) return raise_client_error(sent.error());
  if (!sent->has_value()) Py_RETURN_NONE;
  // A present value becomes a Python int through the unsigned conversion, and an empty optional
  // gives None.
  return PyLong_FromUnsignedLongLong(**sent);
}

// ---- For tyrn._native --------------------------------------------------------------------

bool client_telemetry_signal(PyObject* client, std::shared_ptr<client::ReadySignal>& out) {
  // Reached from tyrn._native through the capsule. It takes a shared borrow only long enough to
  // copy the client's shared ReadySignal pointer into `out`, so the caller keeps the signal alive
  // after the borrow ends.
  BorrowGuard guard;
  ClientState* state = enter(client, Access::Shared, guard);
  if (state == nullptr) return false;
  out = state->client->telemetry_signal();
  return true;
}

// Static: the capsule hands out its address for the life of the process.
constexpr TelemetrySignalApi TELEMETRY_SIGNAL_API{TelemetrySignalApi::expected_stamp(),
                                                  client_telemetry_signal};

// ---- Class ----------------------------------------------------------------------------

PyMethodDef CLIENT_METHODS[] = {
    method<client_new_mock, NEW_MOCK>(),
    method<client_ensure_ok, ENSURE_OK>(),
    method<client_start, START>(),
    method<client_stop, STOP>(),
    method<client_start_mock_log_stream, START_MOCK_LOG_STREAM>(),
    method<client_is_mock_log_streaming, IS_MOCK_LOG_STREAMING>(),
    method<client_stop_mock_log_stream, STOP_MOCK_LOG_STREAM>(),
    method<client_get_data_packets, GET_DATA_PACKETS>(),
    method<client_get_device_info, GET_DEVICE_INFO>(),
    method<client_get_device_config, GET_DEVICE_CONFIG>(),
    method<client_set_device_config, SET_DEVICE_CONFIG>(),
    method<client_set_magnetometer_calibration, SET_MAGNETOMETER_CALIBRATION>(),
    method<client_set_imu_calibration, SET_IMU_CALIBRATION>(),
    method<client_get_calibration, GET_CALIBRATION>(),
    method<client_run_and_apply_magnetometer_calibration, RUN_AND_APPLY_MAGNETOMETER_CALIBRATION>(),
    method<client_cancel, CANCEL>(),
    method<client_reboot, REBOOT>(),
    method<client_is_running, IS_RUNNING>(),
    method<client_enter, ENTER>(),
    method<client_exit, EXIT>(),
    METHODS_END,
};

// The class docstring is the constructor's signature text from DOC<NEW>. tp_new is client_new, so
// TYRNClient(...) opens a port.
PyType_Slot CLIENT_SLOTS[] = {
    doc_slot(DOC<NEW>.c_str()),
    slot<Py_tp_new, client_new>(),
    slot<Py_tp_dealloc, service_dealloc<ClientState>>(),
    table_slot(CLIENT_METHODS),
    SLOTS_END,
};

// Unlike CalibrationValues, there is no DISALLOW_INSTANTIATION flag, so calling the class from
// Python reaches client_new.
PyType_Spec CLIENT_SPEC = {
    CLIENT_SPEC_NAME,
    sizeof(ServiceObject<ClientState>),
    0,
    Py_TPFLAGS_DEFAULT | IMMUTABLE_TYPE_FLAGS,
    CLIENT_SLOTS,
};

}  // namespace

// Makes client_telemetry_signal reachable from tyrn._native through a capsule named by
// TelemetrySignalApi::CAPSULE. The table's stamp comes from expected_stamp().
bool add_telemetry_signal_capsule() {
  return add_runtime_capsule("_telemetry_signal", &TELEMETRY_SIGNAL_API,
                             TelemetrySignalApi::CAPSULE);
}

// Returns a new type, or null with the exception set. A type that fails finish_type is released
// and the pointer is cleared.
PyTypeObject* create_client_type() {
  PyTypeObject* type = create_type(&CLIENT_SPEC);
  if (type != nullptr && !finish_type(type)) Py_CLEAR(type);
  return type;
}

}  // namespace tyrn::python
