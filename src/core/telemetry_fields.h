// The telemetry fields, written once. The record, the wire layout, the Python attributes,
// as_dict(), the simulator's encoder and the names, units and plots of the `tyrn` package
// all follow from this table, so a new field is one line here.
//
// Rows are in record order: the order of the TYRNDataPacket members, of the Python
// attributes and of as_dict().
//   WIRE(name, type, short, unit, label, plot)     a value the device sends. The wire values
//                        lie back to back in the payload in this order, little-endian, and
//                        are the Python constructor's parameters in the same order.
//   DERIVED(name, type, short, unit, label, plot)  a value the host computes from the wire
//                        values (derive_packet).
// `type` is double or float: the width on the wire and in the record.
// `short` is the name commands take beside `name`; `unit` is ASCII, so that it reads the
// same in any terminal, CSV heading and code page ("" for a pure number); `label` names the
// field on an axis; `plot` is the key of the flight plot that shows it, or "".
//
// Threads: macro lists; they hold no state.
#pragma once

// clang-format off
#define TYRN_TELEMETRY_FIELDS(WIRE, DERIVED)                                                            \
  WIRE(timestamp_seconds, double, "time", "s", "Board time", "")                                        \
  WIRE(temperature_celsius, float, "temp", "C", "Temperature", "")                                      \
  WIRE(pressure_pascals, float, "press", "Pa", "Pressure", "")                                          \
  WIRE(raw_acceleration_x_gs, float, "ax", "g", "Acceleration x", "")                                   \
  WIRE(raw_acceleration_y_gs, float, "ay", "g", "Acceleration y", "")                                   \
  WIRE(raw_acceleration_z_gs, float, "az", "g", "Acceleration z", "")                                   \
  DERIVED(raw_rotated_acceleration_x_gs, float, "rax", "g", "Acceleration x (world frame)", "")         \
  DERIVED(raw_rotated_acceleration_y_gs, float, "ray", "g", "Acceleration y (world frame)", "")         \
  DERIVED(raw_rotated_acceleration_z_gs, float, "raz", "g", "Acceleration z (world frame)", "acceleration") \
  DERIVED(est_tilt_angle_degrees, float, "tilt", "deg", "Tilt", "tilt")                                 \
  WIRE(raw_angular_rate_x_deg_per_s, float, "gx", "dps", "Angular rate x", "")                          \
  WIRE(raw_angular_rate_y_deg_per_s, float, "gy", "dps", "Angular rate y", "")                          \
  WIRE(raw_angular_rate_z_deg_per_s, float, "gz", "dps", "Angular rate z", "")                          \
  WIRE(magnetic_field_x_microteslas, float, "mx", "uT", "Magnetic field x", "magnetic")                 \
  WIRE(magnetic_field_y_microteslas, float, "my", "uT", "Magnetic field y", "magnetic")                 \
  WIRE(magnetic_field_z_microteslas, float, "mz", "uT", "Magnetic field z", "magnetic")                 \
  WIRE(est_position_z_meters, float, "alt", "m", "Altitude", "altitude")                                \
  WIRE(est_velocity_z_meters_per_s, float, "vz", "m/s", "Vertical velocity", "velocity")               \
  DERIVED(est_mach_number, float, "mach", "", "Mach number", "mach")                                    \
  WIRE(est_quaternion_w, float, "qw", "", "Quaternion w", "")                                           \
  WIRE(est_quaternion_x, float, "qx", "", "Quaternion x", "")                                           \
  WIRE(est_quaternion_y, float, "qy", "", "Quaternion y", "")                                           \
  WIRE(est_quaternion_z, float, "qz", "", "Quaternion z", "")

// The flight plots, in the order they are drawn: PLOT(key, title). Each shows the fields
// whose `plot` is its key, and they share one unit.
#define TYRN_FLIGHT_PLOTS(PLOT)                        \
  PLOT("altitude", "Altitude")                         \
  PLOT("velocity", "Vertical velocity")                \
  PLOT("acceleration", "Vertical acceleration (world frame)") \
  PLOT("tilt", "Tilt")                                 \
  PLOT("mach", "Mach number")                          \
  PLOT("magnetic", "Magnetic field")
// clang-format on
