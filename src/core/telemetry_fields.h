// The telemetry fields, written once. The record, the wire layout, the Python attributes,
// as_dict() and the simulator's encoder all follow from this table, so a new field is one
// line here.
//
// Rows are in record order: the order of the TYRNDataPacket members, of the Python
// attributes and of as_dict().
//   WIRE(name, type)     a value the device sends. The wire values lie back to back in the
//                        payload in this order, little-endian, and are the Python
//                        constructor's parameters in the same order.
//   DERIVED(name, type)  a value the host computes from the wire values (derive_packet).
// `type` is double or float: the width on the wire and in the record.
//
// Threads: a macro list; it holds no state.
#pragma once

#define TYRN_TELEMETRY_FIELDS(WIRE, DERIVED)    \
  WIRE(timestamp_seconds, double)               \
  WIRE(temperature_celsius, float)              \
  WIRE(pressure_pascals, float)                 \
  WIRE(raw_acceleration_x_gs, float)            \
  WIRE(raw_acceleration_y_gs, float)            \
  WIRE(raw_acceleration_z_gs, float)            \
  DERIVED(raw_rotated_acceleration_x_gs, float) \
  DERIVED(raw_rotated_acceleration_y_gs, float) \
  DERIVED(raw_rotated_acceleration_z_gs, float) \
  DERIVED(est_tilt_angle_degrees, float)        \
  WIRE(raw_angular_rate_x_deg_per_s, float)     \
  WIRE(raw_angular_rate_y_deg_per_s, float)     \
  WIRE(raw_angular_rate_z_deg_per_s, float)     \
  WIRE(magnetic_field_x_microteslas, float)     \
  WIRE(magnetic_field_y_microteslas, float)     \
  WIRE(magnetic_field_z_microteslas, float)     \
  WIRE(est_position_z_meters, float)            \
  WIRE(est_velocity_z_meters_per_s, float)      \
  DERIVED(est_mach_number, float)               \
  WIRE(est_quaternion_w, float)                 \
  WIRE(est_quaternion_x, float)                 \
  WIRE(est_quaternion_y, float)                 \
  WIRE(est_quaternion_z, float)
