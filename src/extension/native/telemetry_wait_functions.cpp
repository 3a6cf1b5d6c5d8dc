// tyrn._native's wait for telemetry on another thread than the client's own: a TYRNClient
// answers only the thread that made it, so an asyncio loop cannot hand its blocking read-out
// to a worker thread. Instead the loop's thread takes the client's telemetry signal once
// and, before each read-out, its count; a worker thread then waits, detached from the
// interpreter, until the count moves past it.
#include <cstdint>
#include <memory>

#include "client/duration.h"
#include "client/ready_signal.h"
#include "extension/detached.h"
#include "extension/entry_point.h"
#include "extension/function_def.h"
#include "extension/native/functions.h"
#include "extension/telemetry_signal_api.h"

namespace tyrn::python::native {
namespace {

using SignalPtr = std::shared_ptr<client::ReadySignal>;

constexpr const char* SIGNAL_CAPSULE = "tyrn._native.telemetry_signal";

constexpr auto TELEMETRY_SIGNAL =
    function_def("telemetry_signal", {{"client"}},
                 "The telemetry signal of a tyrn_client.TYRNClient, for telemetry_count and\n"
                 "wait_for_telemetry on any thread. Call it on the client's own thread.");
constexpr auto TELEMETRY_COUNT =
    function_def("telemetry_count", {{"signal"}},
                 "How often telemetry has landed in the client's empty queue so far. Read it\n"
                 "before get_data_packets(), then wait past it.");
constexpr auto WAIT_FOR_TELEMETRY = function_def(
    "wait_for_telemetry", {{"signal"}, {"seen"}, {"timeout_seconds"}},
    "Waits, without the interpreter, until the signal's count is past `seen` (True) or\n"
    "`timeout_seconds` pass (False). Any thread may call it.");

void delete_signal(PyObject* capsule) {
  delete static_cast<SignalPtr*>(PyCapsule_GetPointer(capsule, SIGNAL_CAPSULE));
}

// The signal held by `object`, or null with a TypeError.
client::ReadySignal* signal_in(PyObject* object) {
  if (!PyCapsule_IsValid(object, SIGNAL_CAPSULE)) {
    PyErr_SetString(PyExc_TypeError, "signal must come from telemetry_signal()");
    return nullptr;
  }
  return static_cast<SignalPtr*>(PyCapsule_GetPointer(object, SIGNAL_CAPSULE))->get();
}

PyObject* telemetry_signal(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Arguments<TELEMETRY_SIGNAL> arguments;
  if (!arguments.bind(args, nargs, kwnames)) return nullptr;
  const auto* api = import_runtime_api<TelemetrySignalApi>();
  if (api == nullptr) return nullptr;
  auto held = std::make_unique<SignalPtr>();
  if (!api->signal_of(arguments.value<0>(), *held)) return nullptr;
  PyObject* capsule = PyCapsule_New(held.get(), SIGNAL_CAPSULE, delete_signal);
  if (capsule != nullptr) held.release();  // the capsule owns it now
  return capsule;
}

PyObject* telemetry_count(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Arguments<TELEMETRY_COUNT> arguments;
  if (!arguments.bind(args, nargs, kwnames)) return nullptr;
  client::ReadySignal* signal = signal_in(arguments.value<0>());
  if (signal == nullptr) return nullptr;
  return PyLong_FromUnsignedLongLong(signal->count());
}

PyObject* wait_for_telemetry(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames) {
  Arguments<WAIT_FOR_TELEMETRY> arguments;
  if (!arguments.bind(args, nargs, kwnames)) return nullptr;
  client::ReadySignal* signal = signal_in(arguments.value<0>());
  if (signal == nullptr) return nullptr;
  const unsigned long long seen = PyLong_AsUnsignedLongLong(arguments.value<1>());
  if (seen == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return nullptr;
  const double seconds = PyFloat_AsDouble(arguments.value<2>());
  if (seconds == -1.0 && PyErr_Occurred()) return nullptr;
  auto timeout = client::duration_from_secs(seconds);
  if (!timeout) {
    PyErr_Format(PyExc_ValueError, "timeout_seconds must be a finite number of 0 or more, got %R",
                 arguments.value<2>());
    return nullptr;
  }
  // Too long to add to the clock: as good as no deadline.
  auto deadline = client::Deadline::after(*timeout);
  const auto waited = detached(OnSignal::Handle, [&] {
    return signal->wait_past(seen, deadline ? *deadline : client::Deadline::never());
  });
  switch (waited) {
    case client::ReadySignal::Waited::Moved:
      Py_RETURN_TRUE;
    case client::ReadySignal::Waited::TimedOut:
      Py_RETURN_FALSE;
    case client::ReadySignal::Waited::Interrupted:
      break;
  }
  return nullptr;  // the signal handler's exception is set
}

const PyMethodDef TELEMETRY_WAIT_FUNCTIONS[] = {
    method<telemetry_signal, TELEMETRY_SIGNAL>(),
    method<telemetry_count, TELEMETRY_COUNT>(),
    method<wait_for_telemetry, WAIT_FOR_TELEMETRY>(),
};

}  // namespace

std::span<const PyMethodDef> telemetry_wait_functions() {
  return TELEMETRY_WAIT_FUNCTIONS;
}

}  // namespace tyrn::python::native
