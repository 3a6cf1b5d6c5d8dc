// The functions of tyrn._native, one group per feature. A feature adds a source file that
// defines its group and lists it in function_groups().
//
// Threads: function_groups() is called once, while the module initialises.
#pragma once

#include <span>
#include <vector>

#include "extension/python_api.h"

namespace tyrn::python::native {

// Every group of the module, each a table without the end marker.
std::vector<std::span<const PyMethodDef>> function_groups();

// fit_ellipsoid: the library's magnetometer fit (calibration_functions.cpp).
std::span<const PyMethodDef> calibration_functions();
// f32_text: the shortest text of a single-precision value (float_text_functions.cpp).
std::span<const PyMethodDef> float_text_functions();
// telemetry_fields, flight_plots: the field table's facts (field_table_functions.cpp).
std::span<const PyMethodDef> field_table_functions();
// Telemetry recordings: packets as columns, their MCAP messages, text rows, log records.
std::span<const PyMethodDef> packet_column_functions();
std::span<const PyMethodDef> telemetry_message_functions();
std::span<const PyMethodDef> text_row_functions();
std::span<const PyMethodDef> log_record_functions();
// Waiting for a client's telemetry on any thread (telemetry_wait_functions.cpp).
std::span<const PyMethodDef> telemetry_wait_functions();

}  // namespace tyrn::python::native
