// The bodies of log records from Python: their scales, one body from readings, and the
// records of a whole recording, so that the converter, the log generator and the simulator
// share one layout (core/log_records).
#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <optional>
#include <string>

#include "core/log_parsing.h"
#include "core/log_records.h"
#include "extension/entry_point.h"
#include "extension/function_def.h"
#include "extension/native/functions.h"
#include "extension/native/telemetry_columns.h"

namespace tyrn::python::native {
namespace {

// Takes no arguments; the result maps each scale name to its core constant, passed as a float.
constexpr auto LOG_RECORD_SCALES =
    function_def("log_record_scales",
                 "Counts per unit of the readings in log record bodies, and the ticks per second "
                 "of their timestamps.");

PyObject* log_record_scales(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  if (!Arguments<LOG_RECORD_SCALES>().bind(args, nargs, kwnames)) return nullptr;
  return Py_BuildValue(
      "{sdsdsdsdsdsd}", "acceleration_counts_per_g", core::LOG_ACCELERATION_COUNTS_PER_G,
      "angular_rate_counts_per_deg_per_s", core::LOG_ANGULAR_RATE_COUNTS_PER_DEG_PER_S,
      "magnetic_field_counts_per_microtesla", core::LOG_MAGNETIC_FIELD_COUNTS_PER_MICROTESLA,
      "pressure_counts_per_pascal", core::LOG_PRESSURE_COUNTS_PER_PASCAL,
      "temperature_counts_per_celsius", core::LOG_TEMPERATURE_COUNTS_PER_CELSIUS,
      "ticks_per_second", core::LOG_TICKS_PER_SECOND);
}

// How many readings each body takes, in body order.
constexpr std::size_t reading_count(std::uint8_t type) {
  // Zero marks an unknown kind, which encode_log_body uses to reject it. Each count matches the
  // highest index set_readings reads plus one: 'I' reads values 0 through 7.
  switch (type) {
    case 'A':
      return 3;
    case 'B':
      return 2;
    case 'I':
      return 8;
    case 'M':
      return 4;
    default:
      return 0;
  }
}

// Clamped into 0..255 before the cast, so 300.7 gives 255, -2 gives 0, and 7.9 gives 7 because the
// fraction is dropped.
std::uint8_t status_byte(double value) {
  return static_cast<std::uint8_t>(std::clamp(value, 0.0, 255.0));
}

// Sets only the readings that the kind's body uses, each narrowed to float; fields of other kinds
// keep whatever values readings already held.
void set_readings(std::uint8_t type, const std::array<double, 8>& values,
                  core::SensorReadings& readings) {
  auto f = [&](std::size_t i) { return static_cast<float>(values[i]); };
  switch (type) {
    case 'A':
      readings.acceleration_gs = {f(0), f(1), f(2)};
      break;
    case 'B':
      readings.pressure_pascals = f(0);
      readings.temperature_celsius = f(1);
      break;
    case 'I':
      readings.acceleration_gs = {f(0), f(1), f(2)};
      readings.angular_rate_deg_per_s = {f(3), f(4), f(5)};
      readings.die_temperature_celsius = f(6);
      readings.imu_status = status_byte(values[7]);
      break;
    case 'M':
      readings.magnetic_field_microteslas = {f(0), f(1), f(2)};
      readings.magnetometer_status = status_byte(values[3]);
      break;
    default:
      break;
  }
}

constexpr auto ENCODE_LOG_BODY = function_def(
    "encode_log_body", {{"kind"}, {"readings"}},
    "The body of a log record of kind 'A' (acceleration x, y, z in g), 'B' (pressure in\n"
    "Pa, temperature in C), 'I' (acceleration x, y, z in g, angular rate x, y, z in\n"
    "deg/s, die temperature in C, status) or 'M' (magnetic field x, y, z in uT, status).\n"
    "Values beyond a field's range are clamped; NaN becomes 0.");

PyObject* encode_log_body(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Arguments<ENCODE_LOG_BODY> arguments;
  if (!arguments.bind(args, nargs, kwnames)) return nullptr;
  PyObject* const kind = arguments.value<0>();
  // The low-byte test alone would accept a character such as U+0141, whose low byte is 0x41 ('A');
  // the > 0x7F test turns it away, so only the four ASCII letters pass.
  if (!PyUnicode_Check(kind) || PyUnicode_GetLength(kind) != 1 ||
      reading_count(static_cast<std::uint8_t>(PyUnicode_ReadChar(kind, 0) & 0xFF)) == 0 ||
      PyUnicode_ReadChar(kind, 0) > 0x7F) {
    PyErr_SetString(PyExc_ValueError, "kind is one of 'A', 'B', 'I' and 'M'");
    return nullptr;
  }
  // The narrowing keeps the whole code point, since it is at most 0x7F.
  const auto type = static_cast<std::uint8_t>(PyUnicode_ReadChar(kind, 0));
  // Any iterable is accepted and copied into a private tuple; a non-iterable fails here with the
  // error PySequence_Tuple raised.
  OwnedObject items(PySequence_Tuple(arguments.value<1>()));
  if (items == nullptr) return nullptr;
  const std::size_t needed = reading_count(type);
  // Example: kind 'B' with three readings raises "a 'B' body takes 2 readings, got 3".
  if (static_cast<std::size_t>(PyTuple_GET_SIZE(items.get())) != needed) {
    PyErr_Format(PyExc_ValueError, "a '%c' body takes %zu readings, got %zd", type, needed,
                 PyTuple_GET_SIZE(items.get()));
    return nullptr;
  }
  // Slots past the kind's count stay 0 and are never read by set_readings.
  std::array<double, 8> values{};
  for (std::size_t i = 0; i < needed; ++i) {
    values[i] = PyFloat_AsDouble(PyTuple_GET_ITEM(items.get(), static_cast<Py_ssize_t>(i)));
    // -1.0 is a valid reading, so failure is recognised only by -1.0 together with a pending
    // error.
    if (values[i] == -1.0 && PyErr_Occurred()) return nullptr;
  }
  core::SensorReadings readings;
  set_readings(type, values, readings);
  core::EncodeReport report;
  // The clamp count in report is not returned here; only the body bytes are.
  const auto body = core::encode_log_body(type, readings, report);
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>(body->data()),
                                   static_cast<Py_ssize_t>(body->size()));
}

// A float column of the recording, looked up by field name.
class FieldColumn {
 public:
  // Looks the field's name up in the mapping and opens its buffer as the field's kind. rows
  // carries the count across columns: -1 before the first column, after which each column must
  // match. Example: a float32 buffer of 400 bytes gives 100 values, and a later column with 99
  // raises ValueError.
  bool open(PyObject* columns, std::size_t field, Py_ssize_t& rows) {
    const auto name = std::string(core::DATA_PACKET_FIELD_NAMES[field]);
    OwnedObject object(PyMapping_GetItemString(columns, name.c_str()));
    if (object == nullptr) return false;
    kind_ = field_kind(field);
    if (!buffer_.open(object.get(), name.c_str(), kind_)) return false;
    const auto count = static_cast<Py_ssize_t>(buffer_.size() / kind_width(kind_));
    if (rows >= 0 && count != rows) {
      PyErr_Format(PyExc_ValueError, "column %s has %zd values, others %zd", name.c_str(), count,
                   rows);
      return false;
    }
    rows = count;
    return true;
  }

  // memcpy makes no alignment assumption about the buffer; row must be below the count that open
  // found.
  double at(Py_ssize_t row) const {
    if (kind_ == ColumnKind::Float64) {
      double value;
      std::memcpy(&value, buffer_.data() + row * 8, 8);
      return value;
    }
    float value;
    std::memcpy(&value, buffer_.data() + row * 4, 4);
    return value;
  }

 private:
  ReadBuffer buffer_;
  // Float32 until open sets the field's real kind.
  ColumnKind kind_ = ColumnKind::Float32;
};

// Field indices in record order.
enum Field : std::size_t {
  // Indices into DATA_PACKET_FIELD_NAMES; each block lists only its x axis, with y and z at +1 and
  // +2.
  TIMESTAMP = 0,
  TEMPERATURE = 1,
  PRESSURE = 2,
  ACCELERATION_X = 3,
  ANGULAR_RATE_X = 10,
  MAGNETIC_FIELD_X = 13,
};

// The twelve columns telemetry_log_records opens; no other field of the recording is read.
constexpr std::array<std::size_t, 12> LOGGED_FIELDS = {
    TIMESTAMP,        TEMPERATURE,          PRESSURE,
    ACCELERATION_X,   ACCELERATION_X + 1,   ACCELERATION_X + 2,
    ANGULAR_RATE_X,   ANGULAR_RATE_X + 1,   ANGULAR_RATE_X + 2,
    MAGNETIC_FIELD_X, MAGNETIC_FIELD_X + 1, MAGNETIC_FIELD_X + 2,
};

// The 168 MHz counter of each packet: the board's own time, counted on from the first
// packet. A clock that goes back (the board rebooted) or jumps further than the counter can
// span holds the counter where it is for that step, rather than wrapping it into a wrong
// delay; a time that is not a number leaves it where it is.
class TickClock {
 public:
  // At 168 000 000 ticks per second, a first time of 1.5 s gives origin 252 000 000. At 2.0 s,
  // elapsed becomes 84 000 000 and the tick is 336 000 000. A later 1.0 s re-anchors and repeats
  // that tick. Then 1.25 s adds 42 000 000, giving 378 000 000.
  std::uint32_t tick_at(double seconds) {
    constexpr double SPAN = 4294967296.0;
    // A NaN or infinite time leaves previous_ unchanged, so the next step is measured from the
    // last finite time.
    if (!std::isfinite(seconds)) return current();
    if (!previous_) {
      // The first time in ticks is reduced modulo 2^32 and shifted up when negative, so a time of
      // -1 tick gives origin 4294967295.
      const double first = std::fmod(std::round(seconds * core::LOG_TICKS_PER_SECOND), SPAN);
      origin_ = static_cast<std::uint32_t>(first < 0 ? first + SPAN : first);
      anchor_seconds_ = seconds;
    } else {
      const double step = seconds - *previous_;
      // A step back, or one of at least 2^32 ticks (about 25.6 s at 168 MHz), re-anchors at this
      // time with the ticks counted so far, so the tick repeats the previous one.
      if (step < 0.0 || step * core::LOG_TICKS_PER_SECOND >= SPAN) {
        anchor_seconds_ = seconds;
        anchor_ticks_ = elapsed_;
      } else {
        // Measuring from the anchor, not the previous time, keeps rounding from piling up over
        // many steps.
        elapsed_ = anchor_ticks_ + static_cast<std::uint64_t>(std::round(
                                       (seconds - anchor_seconds_) * core::LOG_TICKS_PER_SECOND));
      }
    }
    previous_ = seconds;
    return current();
  }

 private:
  // The sum is taken in 64 bits and cut to 32, so the counter wraps modulo 2^32.
  std::uint32_t current() const { return static_cast<std::uint32_t>(origin_ + elapsed_); }

  std::optional<double> previous_;
  std::uint32_t origin_ = 0;
  double anchor_seconds_ = 0.0;
  std::uint64_t anchor_ticks_ = 0;
  std::uint64_t elapsed_ = 0;
};

constexpr auto TELEMETRY_LOG_RECORDS = function_def(
    "telemetry_log_records", {{"columns"}},
    "The log records of a recording's packets (columns: a mapping of field name to\n"
    "values): an 'A', 'B', 'I' and 'M' record per packet, stamped with the board's own\n"
    "time on the 168 MHz counter. Returns (record bytes, number of clamped values).");

PyObject* telemetry_log_records(PyObject*, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kwnames) {
  Arguments<TELEMETRY_LOG_RECORDS> arguments;
  if (!arguments.bind(args, nargs, kwnames)) return nullptr;
  // One slot per field, indexed by field number. Only LOGGED_FIELDS are opened, and rows takes the
  // shared count from the first of them.
  std::array<FieldColumn, FIELD_COUNT> columns;
  Py_ssize_t rows = -1;
  for (const std::size_t field : LOGGED_FIELDS) {
    if (!columns[field].open(arguments.value<0>(), field, rows)) return nullptr;
  }
  core::Bytes out;
  // A capacity hint for the four records of each row; out still grows if the bodies are longer.
  out.reserve(static_cast<std::size_t>(rows) * (11 + 11 + 20 + 12));
  core::EncodeReport report;
  TickClock clock;
  core::SensorReadings readings;
  for (Py_ssize_t row = 0; row < rows; ++row) {
    auto f = [&](std::size_t field) { return static_cast<float>(columns[field].at(row)); };
    // The one temperature column fills both the 'B' temperature and the 'I' die temperature.
    readings.temperature_celsius = f(TEMPERATURE);
    readings.die_temperature_celsius = f(TEMPERATURE);
    readings.pressure_pascals = f(PRESSURE);
    for (std::size_t axis = 0; axis < 3; ++axis) {
      readings.acceleration_gs[axis] = f(ACCELERATION_X + axis);
      readings.angular_rate_deg_per_s[axis] = f(ANGULAR_RATE_X + axis);
      readings.magnetic_field_microteslas[axis] = f(MAGNETIC_FIELD_X + axis);
    }
    // The timestamp column is read as seconds, and all four records of a row share one tick.
    const std::uint32_t tick = clock.tick_at(columns[TIMESTAMP].at(row));
    // Each record is its type byte, the tick as a little-endian u32, then the body; report counts
    // clamps across all rows.
    for (const std::uint8_t type : {'A', 'B', 'I', 'M'}) {
      core::write_u8(out, type);
      core::write_u32_le(out, tick);
      const auto body = core::encode_log_body(type, readings, report);
      out.insert(out.end(), body->begin(), body->end());
    }
  }
  OwnedObject records(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(out.data()),
                                                static_cast<Py_ssize_t>(out.size())));
  if (records == nullptr) return nullptr;
  // K turns the clamp count into a Python int beside the record bytes.
  return Py_BuildValue("(OK)", records.get(), static_cast<unsigned long long>(report.clamped));
}

const PyMethodDef FUNCTIONS[] = {
    method<log_record_scales, LOG_RECORD_SCALES>(),
    method<encode_log_body, ENCODE_LOG_BODY>(),
    method<telemetry_log_records, TELEMETRY_LOG_RECORDS>(),
};

}  // namespace

std::span<const PyMethodDef> log_record_functions() {
  return FUNCTIONS;
}

}  // namespace tyrn::python::native
