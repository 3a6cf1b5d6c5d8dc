// tyrn._native.telemetry_fields and flight_plots: the field table's names, units, labels
// and plots as Python data, so the tyrn package never writes them again.
#include <string_view>

#include "core/telemetry_field_facts.h"
#include "extension/entry_point.h"
#include "extension/function_def.h"
#include "extension/native/functions.h"

namespace tyrn::python::native {
namespace {

// No parameter list: bind only checks the call against this empty signature.
constexpr auto TELEMETRY_FIELDS = function_def(
    "telemetry_fields",
    "The packet's fields in record order, each a dict of its name (the attribute),\n"
    "short name, unit (\"\" for a pure number), label and flight plot (\"\" for none).");

constexpr auto FLIGHT_PLOTS =
    function_def("flight_plots",
                 "The flight plots in the order they are drawn, each a dict of its key and title.");

// A new reference to a tuple of `rows.size()` items made by `item`, or null with the error set.
template <class Rows, class Item>
PyObject* tuple_of(const Rows& rows, Item item) {
  // Fills the slots in order. If an item fails, dropping out also frees the items stored so far,
  // since PyTuple_SET_ITEM handed them to the tuple; the unfilled slots are null, which tuple
  // deallocation accepts.
  PyObject* out = PyTuple_New(static_cast<Py_ssize_t>(rows.size()));
  if (out == nullptr) return nullptr;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    PyObject* row = item(rows[i]);
    if (row == nullptr) {
      Py_DECREF(out);
      return nullptr;
    }
    // Steals row.
    PyTuple_SET_ITEM(out, static_cast<Py_ssize_t>(i), row);
  }
  return out;
}

// Py_BuildValue's s# takes a pointer plus a length, so the string_views need not end in a null
// byte.
Py_ssize_t length(std::string_view text) {
  return static_cast<Py_ssize_t>(text.size());
}

PyObject* telemetry_fields(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  if (!Arguments<TELEMETRY_FIELDS>().bind(args, nargs, kwnames)) return nullptr;
  // One five-key dict per FIELD_FACTS row, in table order; each s# copies the view's bytes into a
  // new str, so an empty unit becomes ''.
  return tuple_of(core::FIELD_FACTS, [](const core::FieldFacts& f) {
    return Py_BuildValue("{s:s#,s:s#,s:s#,s:s#,s:s#}", "name", f.name.data(), length(f.name),
                         "short", f.short_name.data(), length(f.short_name), "unit", f.unit.data(),
                         length(f.unit), "label", f.label.data(), length(f.label), "plot",
                         f.plot.data(), length(f.plot));
  });
}

PyObject* flight_plots(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  if (!Arguments<FLIGHT_PLOTS>().bind(args, nargs, kwnames)) return nullptr;
  // Same shape as telemetry_fields: one two-key dict per FLIGHT_PLOTS row.
  return tuple_of(core::FLIGHT_PLOTS, [](const core::FlightPlot& p) {
    return Py_BuildValue("{s:s#,s:s#}", "key", p.key.data(), length(p.key), "title", p.title.data(),
                         length(p.title));
  });
}

const PyMethodDef FUNCTIONS[] = {
    method<telemetry_fields, TELEMETRY_FIELDS>(),
    method<flight_plots, FLIGHT_PLOTS>(),
};

}  // namespace

// The span's size comes from the array, two entries here.
std::span<const PyMethodDef> field_table_functions() {
  return FUNCTIONS;
}

}  // namespace tyrn::python::native
