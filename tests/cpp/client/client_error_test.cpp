#include "client/client_error.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace tyrn::client {
namespace {

using Kind = ClientError::Kind;

// Several of these texts are otherwise seen only when a thread dies or a channel breaks,
// which no other test can bring about; a script matching on them needs them exact.
TEST(ClientErrorTexts, EveryFixedKindCarriesItsOwnText) {
  const std::pair<Kind, std::string> cases[] = {
      {Kind::ChannelTimeout, "timed out waiting on channel"},
      {Kind::CommandChannelClosed, "Command channel closed"},
      {Kind::ResponseChannelClosed, "Response channel closed"},
      {Kind::MockAlreadyRunning, "Mock stream already running"},
      {Kind::MockAckTimeout, "Timed out waiting for mock acknowledgement"},
      {Kind::MockRejected, "Device rejected mock mode"},
      {Kind::MockThreadFailed, "Mock stream thread panicked"},
      {Kind::MockSpeedInvalid, "speed must be > 0"},
      {Kind::MockChannelClosed, "Mock channel closed"},
      {Kind::MockStreamStalled,
       "Mock stream thread stalled in a read of the log file and was left behind"},
      {Kind::CalibrationInProgress, "Calibration already in progress"},
      {Kind::LockPoisoned, "Lock poisoned"},
      {Kind::CalibrationThreadFailed, "Calibration thread panicked"},
      {Kind::TimeoutOverflow, "overflow when adding duration to instant"},
  };
  std::set<std::string> seen;
  for (const auto& [kind, text] : cases) {
    EXPECT_EQ(fixed_text(kind), text);
    seen.insert(text);
  }
  EXPECT_EQ(seen.size(), std::size(cases)) << "two kinds share a text";
  EXPECT_EQ(make_error(Kind::LockPoisoned).kind, Kind::LockPoisoned);
  EXPECT_EQ(make_error(Kind::LockPoisoned).message, "Lock poisoned");
}

TEST(ClientErrorTexts, BuiltKindsHaveNoFixedTextAndJoinTheirParts) {
  const std::pair<ClientError, std::string> cases[] = {
      {port_not_found("/dev/x y"),
       "Serial port '/dev/x y' not found. Check the port name (e.g. COM8, /dev/ttyACM0)."},
      {port_permission_denied("p"),
       "Permission denied opening serial port 'p'. Try running as admin or fixing udev "
       "permissions."},
      {port_open_failed("p", "busy"), "Failed to open serial port 'p': busy"},
      {client_init_failed("p", "no"), "Failed to initialize TYRN client for 'p': no"},
      {background_failure("as queued"), "as queued"},
      {mock_stream_failed("No such file or directory (os error 2)"),
       "No such file or directory (os error 2)"},
      {mock_log_unusable("/tmp", "a directory"),
       "Cannot replay '/tmp': it is a directory, not a log file"},
      {frame_invalid("InvalidCrc"), "InvalidCrc"},
      {invalid_timeout(TimeoutFault::Negative),
       "cannot convert float seconds to Duration: value is negative"},
      {invalid_timeout(TimeoutFault::TooBigOrNaN),
       "cannot convert float seconds to Duration: value is either too big or NaN"},
      {spawn_failed("Resource temporarily unavailable (os error 11)"),
       "failed to spawn thread: Resource temporarily unavailable (os error 11)"},
      {join_failed("Invalid argument (os error 22)"),
       "failed to join thread: Invalid argument (os error 22)"},
  };
  for (const auto& [error, text] : cases) {
    EXPECT_EQ(error.message, text);
    EXPECT_TRUE(fixed_text(error.kind).empty()) << text;
  }
}

}  // namespace
}  // namespace tyrn::client
