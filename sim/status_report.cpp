#include "sim/status_report.h"

#include <array>
#include <map>

#include "sim/json_writer.h"

namespace tyrn::sim {

namespace {

void write_counts(JsonWriter& json, std::string_view name,
                  const std::map<std::uint16_t, std::uint64_t>& counts) {
  json.key(name);
  json.begin_object();
  for (const auto& [identifier, count] : counts) {
    json.key(std::to_string(identifier));
    json.value(count);
  }
  json.end_object();
}

void write_count(JsonWriter& json, std::string_view name, std::uint64_t count) {
  json.key(name);
  json.value(count);
}

}  // namespace

std::string status_json(const StatusSnapshot& snapshot) {
  const WireStatistics& stats = snapshot.statistics;
  const DeviceState& device = snapshot.device;
  JsonWriter json;
  json.begin_object();
  json.key("profile");
  json.value(profile_name(snapshot.profile));
  json.key("slave_path");
  json.value(snapshot.slave_path);
  json.key("elapsed_seconds");
  json.value(snapshot.elapsed_seconds);

  write_count(json, "bytes_received", stats.bytes_received);
  write_count(json, "rejected_frames", stats.rejected_candidates);
  write_counts(json, "commands", stats.commands);
  write_counts(json, "commands_unanswered", stats.commands_unanswered);
  write_counts(json, "commands_rejected", stats.commands_rejected);
  write_counts(json, "responses", stats.responses);
  json.key("mock_mode");
  json.value(device.mock_mode());
  write_counts(json, "mock_frames", stats.mock_frames);
  write_count(json, "mock_frames_outside_mock_mode", stats.mock_frames_outside_mock_mode);
  write_count(json, "mock_frames_bad_length", stats.mock_frames_bad_length);
  write_count(json, "data_frames_sent", stats.data_frames_sent);
  write_count(json, "data_frames_corrupted", stats.data_frames_corrupted);
  write_count(json, "data_frames_dropped", stats.data_frames_dropped);
  write_count(json, "data_frames_overflowed", stats.data_frames_overflowed);
  write_count(json, "garbage_bytes_sent", stats.garbage_bytes_sent);
  write_count(json, "stale_flushes", stats.stale_flushes);
  write_count(json, "reboots", stats.reboots);
  json.key("rebooting");
  json.value(snapshot.rebooting);
  write_count(json, "status_reports_dropped", snapshot.status_reports_dropped);

  json.key("device_info");
  json.begin_object();
  write_count(json, "id", device.identity().id);
  json.key("firmware_version");
  json.value(device.identity().firmware_version);
  json.end_object();

  json.key("config");
  json.begin_object();
  json.key("name");
  json.value(device.settings().name);
  write_count(json, "frequency", device.settings().frequency);
  write_count(json, "protocol", device.settings().protocol);
  json.end_object();

  const ImuCalibration& imu = device.imu_calibration();
  const MagnetometerCorrection& magnetometer = device.magnetometer_correction();
  json.key("calibration");
  json.begin_object();
  json.key("imu_accelerometer_offsets");
  json.values(imu.accel_offsets);
  json.key("imu_accelerometer_scale_matrix");
  json.values(imu.accel_matrix);
  json.key("imu_gyroscope_offsets");
  json.values(imu.gyro_offsets);
  json.key("imu_gyroscope_scale_matrix");
  json.values(imu.gyro_matrix);
  json.key("magnetometer_offsets");
  json.values(magnetometer.offsets);
  json.key("magnetometer_scale_matrix");
  json.values(magnetometer.matrix);
  json.end_object();

  const MagnetometerDistortion& distortion = snapshot.distortion;
  const std::array<double, 3> hard_iron = {distortion.hard_iron_microteslas.x(),
                                           distortion.hard_iron_microteslas.y(),
                                           distortion.hard_iron_microteslas.z()};
  std::array<double, 9> soft_iron{};
  for (int row = 0; row < 3; ++row) {
    for (int col = 0; col < 3; ++col) soft_iron[row * 3 + col] = distortion.soft_iron(row, col);
  }
  json.key("hard_iron_offset");
  json.values(hard_iron);
  json.key("soft_iron_matrix");
  json.values(soft_iron);
  json.key("magnetometer_noise_microteslas");
  json.value(snapshot.magnetometer_noise_microteslas);
  const Eigen::Vector3d field = earth_field_world();
  const std::array<double, 3> field_values = {field.x(), field.y(), field.z()};
  json.key("earth_field_world_microteslas");
  json.values(field_values);
  json.end_object();
  return json.text();
}

}  // namespace tyrn::sim
