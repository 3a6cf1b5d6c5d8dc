#include "sim/telemetry_encoder.h"

namespace tyrn::sim {

core::Bytes encode_data_payload(const core::DataPacketValues& values) {
  core::Bytes payload;
  payload.reserve(core::DATA_PAYLOAD_SIZE);
  core::write_f64_le(payload, values.timestamp_seconds);
  for (const float value : {
           values.temperature_celsius,
           values.pressure_pascals,
           values.raw_acceleration_x_gs,
           values.raw_acceleration_y_gs,
           values.raw_acceleration_z_gs,
           values.raw_angular_rate_x_deg_per_s,
           values.raw_angular_rate_y_deg_per_s,
           values.raw_angular_rate_z_deg_per_s,
           values.magnetic_field_x_microteslas,
           values.magnetic_field_y_microteslas,
           values.magnetic_field_z_microteslas,
           values.est_position_z_meters,
           values.est_velocity_z_meters_per_s,
           values.est_quaternion_w,
           values.est_quaternion_x,
           values.est_quaternion_y,
           values.est_quaternion_z,
       }) {
    core::write_f32_le(payload, value);
  }
  return payload;
}

core::FramedPacket make_data_frame(const core::DataPacketValues& values, std::uint16_t sequence) {
  return core::FramedPacket::make(core::HEADER_DATA, sequence, encode_data_payload(values));
}

}  // namespace tyrn::sim
