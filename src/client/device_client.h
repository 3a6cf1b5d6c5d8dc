// The device client: owns the link, the channels and the background threads.
//
// Threads: every member is called from one caller thread at a time (the Python layer
// enforces its owner thread and borrow rules). The waits of the command exchange, of
// telemetry, of the calibration session and of a blocking mock-stream stop end early with
// the interrupted failure when the caller's interrupt asks (interrupt.h); start, stop and
// destruction always finish. `is_running`, `ensure_ok` and
// `is_mock_streaming` need only shared access; every other member needs exclusive
// access. Background threads never call back into the caller's code.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/client_error.h"
#include "client/client_timeout.h"
#include "client/duration.h"
#include "client/ready_signal.h"
#include "client/serial_link.h"
#include "core/calibration.h"
#include "core/tyrn_packets.h"

namespace tyrn::client {

class DeviceClient {
 public:
  // A stopped client over `link`. Never fails. `clock` paces the mock stream and tells
  // when it is stuck in a file call; it must outlive the client.
  static std::unique_ptr<DeviceClient> from_link(SerialLinkPtr link,
                                                 Clock& clock = monotonic_clock());

  // Opens and configures the serial port (exclusive, raw 8N1, exact baud rate, DTR
  // asserted), waits 50 ms and builds a stopped client. `timeout.link` bounds the link's
  // writes and flushes; `timeout.wait` stays with the caller for blocking reads.
  static std::expected<std::unique_ptr<DeviceClient>, ClientError> open(
      const std::string& port_name, std::uint32_t baud_rate, const ClientTimeout& timeout);

  // Stops the client (every thread ends, the link is released).
  ~DeviceClient();
  DeviceClient(const DeviceClient&) = delete;
  DeviceClient& operator=(const DeviceClient&) = delete;

  // ---- Lifecycle -------------------------------------------------------------
  // Starts the reader thread; no effect when running or when the link was lost.
  std::expected<void, ClientError> start();
  // Ends the mock stream, the calibration listener and the reader, in that order, and
  // takes the link back. Harmless when stopped.
  std::expected<void, ClientError> stop();
  bool is_running() const;
  // Reports one queued background failure, if any.
  std::expected<void, ClientError> ensure_ok();
  // Queued telemetry, oldest first. With `block`, first waits up to `timeout_seconds`
  // for one packet (the channel-timeout failure if none comes).
  std::expected<std::vector<core::TYRNDataPacket>, ClientError> get_data_packets(
      bool block, double timeout_seconds);
  // The same packets, held by the client until release_data_packets(), for a caller that
  // may still fail to hand them on (out of memory): the next read-out then returns them
  // again, first and in order. Valid until the next call on the client. With `block`, a
  // `wait` that holds a failure fails the call, after any pending background failure.
  std::expected<std::reference_wrapper<const std::deque<core::TYRNDataPacket>>, ClientError>
  hold_data_packets(bool block, const std::expected<Duration, ClientError>& wait);
  // Drops the packets held since hold_data_packets(), once they were handed on.
  void release_data_packets();
  // Moves on whenever telemetry lands in the empty queue, for another thread to wait on
  // while this one may not be called (ready_signal.h). Lives as long as anyone holds it.
  std::shared_ptr<ReadySignal> telemetry_signal() const;

  // ---- Command exchange --------------------------------------------------------
  // Each begins with the background-error check, then converts its time-out, queues
  // its command and waits for the matching response. A time-out is not a failure:
  // records come back absent, acknowledgements false.
  std::expected<std::optional<core::DeviceInfo>, ClientError> get_device_info(
      double timeout_seconds);
  std::expected<std::optional<core::DeviceConfig>, ClientError> get_device_config(
      double timeout_seconds);
  std::expected<bool, ClientError> set_device_config(const std::string& name,
                                                     std::uint16_t frequency,
                                                     core::DeviceProtocol protocol,
                                                     double timeout_seconds);
  std::expected<bool, ClientError> set_magnetometer_calibration(
      const std::array<float, 3>& offsets, const std::array<float, 9>& scale_matrix,
      double timeout_seconds);
  std::expected<bool, ClientError> set_imu_calibration(
      const std::array<float, 3>& accel_offsets, const std::array<float, 9>& accel_scale_matrix,
      const std::array<float, 3>& gyro_offsets, const std::array<float, 9>& gyro_scale_matrix,
      double timeout_seconds);
  std::expected<std::optional<core::CalibrationValues>, ClientError> get_calibration(
      double timeout_seconds);
  std::expected<bool, ClientError> cancel(double timeout_seconds);
  // Queues the reboot command; waits for nothing.
  std::expected<void, ClientError> reboot();

  // Queues one command frame for the reader to write.
  std::expected<void, ClientError> send_command(core::FramedPacket frame);
  // Waits for the first response of `kind`, keeping every other response queued for
  // later operations. Absent on time-out. Call right after queueing the command.
  std::expected<std::optional<core::Response>, ClientError> exchange(core::ResponseKind kind,
                                                                     Duration timeout);

  // ---- Mock log streaming --------------------------------------------------------
  std::expected<void, ClientError> start_mock_stream(const std::string& log_path, bool realtime,
                                                     double speed, std::uint64_t chunk_size,
                                                     double start_timeout_seconds,
                                                     bool cancel_on_finish);
  // Records sent by the collected stream thread, absent when none was collected.
  std::expected<std::optional<std::uint64_t>, ClientError> stop_mock_stream(bool cancel_device,
                                                                            bool block);
  bool is_mock_streaming() const;

  // ---- Magnetometer calibration session -------------------------------------------
  // Neutral reset, collection for the given time, fit, result printed to fd 1, apply.
  // true/false: the device's acknowledgement of the result; absent: reset not
  // acknowledged, no fit, or no answer to the final write.
  std::expected<std::optional<bool>, ClientError> run_and_apply_magnetometer_calibration(
      double collection_duration_seconds, double apply_timeout_seconds);
  std::expected<void, ClientError> start_calibration_listener();
  std::expected<std::optional<core::MagnetometerCalibration>, ClientError>
  stop_calibration_listener();

  // Leaving a context block: stop the mock stream (cancelling the device, waiting),
  // ignoring its outcome, then stop().
  std::expected<void, ClientError> exit_context();

  struct State;  // fields, channels and thread handles (device_client_state.h)

 private:
  explicit DeviceClient(std::unique_ptr<State> state);
  // Takes one queued background failure, if there is one.
  std::optional<ClientError> take_background_failure();
  // What a wait on the reader's output ends with once the reader has ended on a failure:
  // that failure, taken from the error channel, or `otherwise` when it is not there.
  ClientError reader_ended(ClientError otherwise);
  // The calibration session's collection time: waits `span`, keeping the responses that
  // arrive for later operations, and fails at once if the reader ends on a failure.
  std::expected<void, ClientError> collect_for(Duration span);
  // Tells the mock stream thread, if there is one, to stop.
  void request_mock_stop();
  // Takes the mock stream thread, waits for it and hands over its outcome (absent when
  // there is none). A thread stuck in a file call is left behind, as a failure. An
  // `interruptible` wait that the thread's interrupt ends keeps the thread for a later call.
  std::expected<std::optional<std::uint64_t>, ClientError> collect_mock_stream(bool interruptible);
  // Keeps a response nobody claimed yet for later operations (the newest
  // MAX_PENDING_RESPONSES of them).
  void keep_response(core::Response response);
  // The next response from the reader, or absent once `deadline` has passed.
  std::expected<std::optional<core::Response>, ClientError> receive_response(
      const Deadline& deadline);
  std::unique_ptr<State> state_;
};

}  // namespace tyrn::client
