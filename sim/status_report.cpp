/*
 * Builds the one-line JSON status report from a StatusSnapshot. It writes the profile and elapsed
 * time, then the wire counters, the device's identity, configuration and calibration, the
 * simulated magnetic distortion and Earth field, the IMU's true errors, and the true events of
 * each flight. Each section adds keys to the one top-level object in a fixed order, using small
 * helpers that pair a key with a count, a list of numbers or a per-identifier map.
 */
#include "sim/status_report.h"

#include <array>
#include <map>
#include <span>

#include "sim/json_writer.h"

namespace tyrn::sim {

namespace {

// A nested object keyed by the identifier as a decimal string, in ascending order because std::map
// is sorted: {3: 2, 17: 1} becomes {"3":2,"17":1}. An empty map gives {}.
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

// The float and double overloads let the board's float calibration arrays and the model's double
// arrays each reach the matching values call.
void write_values(JsonWriter& json, std::string_view name, std::span<const float> values) {
  json.key(name);
  json.values(values);
}

void write_values(JsonWriter& json, std::string_view name, std::span<const double> values) {
  json.key(name);
  json.values(values);
}

// What crossed the wire, in both directions, and the state of the exchange.
void write_traffic(JsonWriter& json, const StatusSnapshot& snapshot) {
  const WireStatistics& stats = snapshot.statistics;
  write_count(json, "bytes_received", stats.bytes_received);
  // The reader's rejected candidates go out under the key rejected_frames.
  write_count(json, "rejected_frames", stats.rejected_candidates);
  write_counts(json, "commands", stats.commands);
  write_counts(json, "commands_unanswered", stats.commands_unanswered);
  write_counts(json, "commands_rejected", stats.commands_rejected);
  write_counts(json, "responses", stats.responses);
  json.key("mock_mode");
  // Mock mode is read from the device at report time, not from the counters.
  json.value(snapshot.device.mock_mode());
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
}

// What the board holds and would answer: its identity, configuration and calibration.
void write_device(JsonWriter& json, const DeviceState& device) {
  json.key("device_info");
  json.begin_object();
  // The id goes out as a count and the firmware version as a plain value.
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
  write_values(json, "imu_accelerometer_offsets", imu.accel_offsets);
  write_values(json, "imu_accelerometer_scale_matrix", imu.accel_matrix);
  write_values(json, "imu_gyroscope_offsets", imu.gyro_offsets);
  write_values(json, "imu_gyroscope_scale_matrix", imu.gyro_matrix);
  write_values(json, "magnetometer_offsets", magnetometer.offsets);
  write_values(json, "magnetometer_scale_matrix", magnetometer.matrix);
  json.end_object();
}

// The simulated magnetic world, which a calibration should recover.
void write_magnetic_model(JsonWriter& json, const StatusSnapshot& snapshot) {
  const MagnetometerDistortion& distortion = snapshot.distortion;
  const Eigen::Vector3d& offset = distortion.hard_iron_microteslas;
  // Eigen vectors and matrices are copied into plain arrays for the writer.
  const std::array<double, 3> hard_iron = {offset.x(), offset.y(), offset.z()};
  std::array<double, 9> soft_iron{};
  for (int row = 0; row < 3; ++row) {
    // Row-major, the layout of the board's magnetometer matrix, so the two can be compared entry
    // by entry: entry (1, 2) goes to index 1 * 3 + 2 = 5.
    for (int col = 0; col < 3; ++col) soft_iron[row * 3 + col] = distortion.soft_iron(row, col);
  }
  write_values(json, "hard_iron_offset", hard_iron);
  write_values(json, "soft_iron_matrix", soft_iron);
  json.key("magnetometer_noise_microteslas");
  json.value(snapshot.magnetometer_noise_microteslas);
  // The field is computed here rather than taken from the snapshot.
  const Eigen::Vector3d field = earth_field_world();
  const std::array<double, 3> field_values = {field.x(), field.y(), field.z()};
  write_values(json, "earth_field_world_microteslas", field_values);
}

void write_vector(JsonWriter& json, std::string_view name, const Eigen::Vector3d& vector) {
  const std::array<double, 3> values = {vector.x(), vector.y(), vector.z()};
  write_values(json, name, values);
}

// The IMU's true errors, which an IMU calibration should recover: the board's calibration
// should hold the offsets now and the inverse of the accelerometer's matrix.
void write_imu_errors(JsonWriter& json, const StatusSnapshot& snapshot) {
  const ImuErrors& errors = snapshot.imu.errors();
  json.key("imu_errors");
  json.begin_object();
  write_vector(json, "accelerometer_offsets_gs", errors.accel_offsets_gs);
  // The offsets in force now are written beside the configured ones.
  write_vector(json, "accelerometer_offsets_now_gs", snapshot.imu.accel_offsets_now());
  std::array<double, 9> matrix{};
  for (int row = 0; row < 3; ++row) {
    for (int col = 0; col < 3; ++col) matrix[row * 3 + col] = errors.accel_matrix(row, col);
  }
  write_values(json, "accelerometer_matrix", matrix);
  write_vector(json, "gyroscope_offsets_deg_per_s", errors.gyro_offsets_deg_per_s);
  write_vector(json, "gyroscope_drift_deg_per_s2", errors.gyro_drift_deg_per_s2);
  // Evaluated at the motion time carried in the snapshot.
  write_vector(json, "gyroscope_offsets_now_deg_per_s",
               snapshot.imu.gyro_offsets_now(snapshot.motion_seconds));
  // The four noise figures are written as plain numbers from one list of name and value pairs.
  for (const auto& [name, value] :
       {std::pair{"accelerometer_noise_density", errors.accel_noise_density},
        {"accelerometer_random_walk", errors.accel_random_walk},
        {"gyroscope_noise_density", errors.gyro_noise_density},
        {"gyroscope_random_walk", errors.gyro_random_walk}}) {
    json.key(name);
    json.value(value);
  }
  json.end_object();
}

// The true events of each flight, so a detection from the telemetry can be scored.
void write_flights(JsonWriter& json, std::span<const TrueFlight> flights) {
  json.key("flights");
  json.begin_array();
  // When there are no flights, as outside the Flight profile or before the motion starts, the key
  // still appears with an empty array.
  for (const TrueFlight& flight : flights) {
    json.begin_object();
    // Every flight writes all six event fields in the same order.
    for (const auto& [name, value] : {std::pair{"liftoff_seconds", flight.liftoff_seconds},
                                      {"burnout_seconds", flight.burnout_seconds},
                                      {"apogee_seconds", flight.apogee_seconds},
                                      {"apogee_meters", flight.apogee_meters},
                                      {"deployment_seconds", flight.deployment_seconds},
                                      {"landing_seconds", flight.landing_seconds}}) {
      json.key(name);
      json.value(value);
    }
    json.end_object();
  }
  json.end_array();
}

}  // namespace

std::string status_json(const StatusSnapshot& snapshot) {
  JsonWriter json;
  json.begin_object();
  json.key("profile");
  json.value(profile_name(snapshot.profile));
  json.key("slave_path");
  json.value(snapshot.slave_path);
  json.key("elapsed_seconds");
  json.value(snapshot.elapsed_seconds);
  // The face key appears only when the snapshot has a face, which status_line sets only for the
  // Faces profile.
  if (snapshot.face) {
    json.key("face");
    json.value(*snapshot.face);
  }
  // The sections follow in a fixed order inside the one object, so keys keep the same order from
  // one report to the next.
  write_traffic(json, snapshot);
  write_device(json, snapshot.device);
  write_magnetic_model(json, snapshot);
  write_imu_errors(json, snapshot);
  write_flights(json, snapshot.flights);
  json.end_object();
  return json.text();
}

}  // namespace tyrn::sim
