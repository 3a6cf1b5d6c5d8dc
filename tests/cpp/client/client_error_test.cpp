/*
 * These tests pin the exact texts, kinds and errno values of client errors. Fixed kinds are
 * checked against fixed_text and must each have a distinct text; make_error builds an error from
 * such a kind. Built errors come from constructor functions that join a port name or a lower-level
 * text into the message, and their kinds have an empty fixed_text. The last test checks that port
 * and link failures keep the kind and errno that callers branch on.
 */
#include "client/client_error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <set>
#include <string>

namespace tyrn::client {
namespace {

using Kind = ClientError::Kind;

// Several of these texts are otherwise seen only when a thread dies or a channel breaks,
// which no other test can bring about; a script matching on them needs them exact.
TEST(ClientErrorTexts, EveryFixedKindCarriesItsOwnText) {
  // Each fixed kind paired with the exact text fixed_text must return for it.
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
      {Kind::LinkDisconnected, "Serial port disconnected"},
      {Kind::OutOfMemory, "out of memory"},
  };
  std::set<std::string> seen;
  for (const auto& [kind, text] : cases) {
    EXPECT_EQ(fixed_text(kind), text);
    seen.insert(text);
  }
  // The set drops repeated texts, so two kinds sharing one would leave it smaller than the table.
  EXPECT_EQ(seen.size(), std::size(cases)) << "two kinds share a text";
  // make_error takes the kind as given and its message from the same fixed text.
  EXPECT_EQ(make_error(Kind::LockPoisoned).kind, Kind::LockPoisoned);
  EXPECT_EQ(make_error(Kind::LockPoisoned).message, "Lock poisoned");
}

TEST(ClientErrorTexts, BuiltKindsHaveNoFixedTextAndJoinTheirParts) {
  const std::pair<ClientError, std::string> cases[] = {
      {port_not_found("/dev/x y", ENOENT),
       "Serial port '/dev/x y' not found. Check the port name (e.g. COM8, /dev/ttyACM0)."},
      {port_permission_denied("p", EACCES),
       "Permission denied opening serial port 'p'. Try running as admin or fixing udev "
       "permissions."},
      {port_open_failed("p", "busy", EBUSY), "Failed to open serial port 'p': busy"},
      {port_busy("p"),
       "Failed to open serial port 'p': Unable to acquire exclusive lock on serial port"},
      {client_init_failed("p", "no", EIO), "Failed to initialize TYRN client for 'p': no"},
      {link_failed("as the link said", EIO), "as the link said"},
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
  // An empty fixed_text for every built kind shows that their message comes only from the
  // constructor's parts.
  for (const auto& [error, text] : cases) {
    EXPECT_EQ(error.message, text);
    EXPECT_TRUE(fixed_text(error.kind).empty()) << text;
  }
}

// Callers decide on the kind and the errno, never on the words.
TEST(ClientErrorKinds, PortFailuresKeepTheirKindAndTheSystemsErrno) {
  // Each case gives the error with its expected kind and errno. port_busy takes no errno yet must
  // yield PortOpenFailed with EBUSY. Constructors given no errno, or given 0, must carry 0.
  const struct {
    ClientError error;
    Kind kind;
    int os_errno;
  } cases[] = {
      {port_not_found("p", ENOENT), Kind::PortNotFound, ENOENT},
      {port_permission_denied("p", EACCES), Kind::PortPermissionDenied, EACCES},
      {port_busy("p"), Kind::PortOpenFailed, EBUSY},
      {port_open_failed("p", "Settings did not apply correctly", 0), Kind::PortOpenFailed, 0},
      {link_failed("Input/output error (os error 5)", EIO), Kind::LinkFailed, EIO},
      {mock_stream_failed("failed to fill whole buffer"), Kind::MockStreamFailed, 0},
      {make_error(Kind::LinkDisconnected), Kind::LinkDisconnected, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.kind, c.kind) << c.error.message;
    EXPECT_EQ(c.error.os_errno, c.os_errno) << c.error.message;
  }
}

}  // namespace
}  // namespace tyrn::client
