// What people are told about each telemetry field, taken from the field table: its short
// name, unit, label and flight plot, and the flight plots themselves. Checked when it
// compiles, so a row that names no plot, mixes units in one or reuses a name does not build.
//
// Threads: constant tables.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

#include "core/telemetry_fields.h"

namespace tyrn::core {

struct FieldFacts {
  std::string_view name;  // the TYRNDataPacket attribute
  std::string_view short_name;
  std::string_view unit;
  std::string_view label;
  std::string_view plot;  // a FlightPlot key, or empty
};

struct FlightPlot {
  std::string_view key;
  std::string_view title;
};

#define TYRN_FIELD_FACTS(name, type, short_name, unit, label, plot) \
  FieldFacts{#name, short_name, unit, label, plot},
#define TYRN_FLIGHT_PLOT(key, title) FlightPlot{key, title},

// In record order.
inline constexpr std::array FIELD_FACTS = {
    TYRN_TELEMETRY_FIELDS(TYRN_FIELD_FACTS, TYRN_FIELD_FACTS)};
// In the order they are drawn.
inline constexpr std::array FLIGHT_PLOTS = {TYRN_FLIGHT_PLOTS(TYRN_FLIGHT_PLOT)};

#undef TYRN_FLIGHT_PLOT
#undef TYRN_FIELD_FACTS

namespace detail {

// A name given on a command line means one field: no short name repeats a short or a long one.
consteval bool names_are_unambiguous() {
  for (const auto& field : FIELD_FACTS) {
    if (field.short_name.empty() || field.label.empty()) return false;
    for (const auto& other : FIELD_FACTS) {
      if (&field != &other && (field.short_name == other.short_name)) return false;
      if (field.short_name == other.name) return false;
    }
  }
  return true;
}

// Every plot shows at least one field, in one unit, and every field's plot is listed.
consteval bool plots_are_whole() {
  for (const auto& field : FIELD_FACTS) {
    if (field.plot.empty()) continue;
    bool listed = false;
    for (const auto& plot : FLIGHT_PLOTS) listed = listed || plot.key == field.plot;
    if (!listed) return false;
  }
  // By value, not by pointer: g++ does not take a pointer compared with null as a constant
  // under the sanitizers.
  for (const auto& plot : FLIGHT_PLOTS) {
    std::optional<std::string_view> unit;
    for (const auto& field : FIELD_FACTS) {
      if (field.plot != plot.key) continue;
      if (!unit) unit = field.unit;
      if (field.unit != *unit) return false;
    }
    if (!unit) return false;
  }
  return true;
}

}  // namespace detail

static_assert(detail::names_are_unambiguous(), "a short name is empty or means two fields");
static_assert(detail::plots_are_whole(), "a flight plot is unknown, empty or has two units");

}  // namespace tyrn::core
