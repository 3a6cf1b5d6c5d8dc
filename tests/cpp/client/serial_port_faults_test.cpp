// The serial port against system calls that misbehave in ways a pseudo-terminal never does:
// signals, short writes, a full or stuck output queue, a hang-up in the middle of a write,
// settings that do not stick, a refused lock, modem-line failures. The port stands on a real
// pseudo-terminal; the test replaces only the calls it means to upset.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/device_client.h"
#include "client/os_error.h"
#include "client/serial_port.h"
#include "client_test_support.h"
#include "fake_clock.h"
#include "fake_system_calls.h"
#include "pty_peer.h"

namespace tyrn::client {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// The baud rate and time-out handed to every open below.
constexpr std::uint32_t BAUD = 115'200;
// The port's per-operation limit: the write and flush time-out tests expect to end after exactly
// 50 ms on the fake clock.
const Duration TIMEOUT = Duration::from_millis(50);

// Fails the way system calls report failure, errno set and -1 returned, so a replaced call can
// fail with a chosen reason in one expression.
int fail_with(int errnum) {
  errno = errnum;
  return -1;
}

// Byte i holds i modulo 256, so a lost, repeated or reordered byte shows up when the received
// bytes are compared.
core::Bytes counting_bytes(std::size_t count) {
  core::Bytes bytes(count);
  for (std::size_t i = 0; i < count; ++i) bytes[i] = static_cast<std::uint8_t>(i);
  return bytes;
}

// A pseudo-terminal whose slave the port opens, under system calls the test may replace.
struct PortRig {
  FakeSystemCalls calls;  // made first and gone last: the port's calls pass through it
  FakeClock clock;
  // A real pseudo-terminal: the port opens its slave path, and the test reads and writes on the
  // other side.
  PtyPeer peer;

  // Logs the error and returns nullptr on failure, so the caller's ASSERT_TRUE(port) stops the
  // test.
  std::unique_ptr<SerialPort> open() {
    auto port = SerialPort::open(peer.path(), BAUD, TIMEOUT, clock);
    EXPECT_TRUE(port) << port.error().message;
    return port ? std::move(*port) : nullptr;
  }

  // For tests that expect the open to fail and inspect the error.
  std::expected<std::unique_ptr<SerialPort>, ClientError> try_open() {
    return SerialPort::open(peer.path(), BAUD, TIMEOUT, clock);
  }
};

// Each replaced call fails with EINTR on its first, third, fifth... call of that name. A whole
// client run (open, start, one request, stop) must still succeed, which shows that every call site
// retries after a signal.
TEST(SerialPortFaults, EveryCallInterruptedByASignalIsMadeAgain) {
  FakeSystemCalls calls;
  PtyPeer peer;
  ASSERT_TRUE(peer.ok());

  // Every other call of each kind fails with EINTR before reaching the system.
  std::mutex mutex;
  std::map<std::string, int> made;
  std::map<std::string, int> interrupted;
  const auto interrupt = [&](const std::string& name) {
    std::lock_guard lock(mutex);
    // Count 0 is interrupted and count 1 passes, so a call that is retried always gets through on
    // its second try.
    if (made[name]++ % 2 != 0) return false;
    ++interrupted[name];
    return true;
  };
  const auto& real = FakeSystemCalls::real();
  calls.open = [&](const char* path, int flags) {
    return interrupt("open") ? fail_with(EINTR) : real.open(path, flags);
  };
  calls.read = [&](int fd, void* buffer, std::size_t size) -> ssize_t {
    return interrupt("read") ? fail_with(EINTR) : real.read(fd, buffer, size);
  };
  calls.write = [&](int fd, const void* bytes, std::size_t size) -> ssize_t {
    return interrupt("write") ? fail_with(EINTR) : real.write(fd, bytes, size);
  };
  calls.ppoll = [&](pollfd* entries, nfds_t count, const timespec* limit, const sigset_t* mask) {
    return interrupt("ppoll") ? fail_with(EINTR) : real.ppoll(entries, count, limit, mask);
  };
  calls.ioctl = [&](int fd, unsigned long request, void* argument) {
    return interrupt("ioctl") ? fail_with(EINTR) : real.ioctl(fd, request, argument);
  };
  calls.flock = [&](int fd, int operation) {
    return interrupt("flock") ? fail_with(EINTR) : real.flock(fd, operation);
  };
  calls.tcgetattr = [&](int fd, termios* attributes) {
    return interrupt("tcgetattr") ? fail_with(EINTR) : real.tcgetattr(fd, attributes);
  };
  calls.tcsetattr = [&](int fd, int when, const termios* attributes) {
    return interrupt("tcsetattr") ? fail_with(EINTR) : real.tcsetattr(fd, when, attributes);
  };
  calls.eventfd = [&](unsigned int initial, int flags) {
    return interrupt("eventfd") ? fail_with(EINTR) : real.eventfd(initial, flags);
  };
  // The remaining time is set to the whole request, as if no time had passed, so a caller that
  // retries sleeps the full amount again.
  calls.nanosleep = [&](const timespec* request, timespec* left) {
    if (!interrupt("nanosleep")) return real.nanosleep(request, left);
    *left = *request;
    return fail_with(EINTR);
  };

  {
    auto opened = DeviceClient::open(peer.path(), BAUD, client_timeout(2.0));
    ASSERT_TRUE(opened) << opened.error().message;
    auto& client = **opened;
    ASSERT_TRUE(client.start());
    core::Bytes command;
    // Plays the device: it reads the 10-byte command frame, then answers with device info for id
    // 42.
    std::thread device([&] {
      command = peer.read(10);
      peer.write(response_frame(1, device_info_payload(42, "4.2")));
    });
    auto info = client.get_device_info(5.0);
    device.join();
    // The bytes are exactly one get-device-info frame: no retried write duplicated or dropped a
    // byte.
    EXPECT_EQ(command, core::FramedPacket::make(core::HEADER_COMMAND, 1, {}).to_bytes());
    ASSERT_TRUE(info) << info.error().message;
    ASSERT_TRUE(info->has_value());
    EXPECT_EQ((*info)->id, 42u);
    ASSERT_TRUE(client.stop());
    // The reader recorded no failure during the run.
    EXPECT_TRUE(client.ensure_ok());
  }

  std::lock_guard lock(mutex);
  // Every kind must have been interrupted at least once; otherwise some call site would not have
  // been tested.
  for (const char* name : {"open", "read", "write", "ppoll", "ioctl", "flock", "tcgetattr",
                           "tcsetattr", "eventfd", "nanosleep"}) {
    EXPECT_GE(interrupted[name], 1) << name << " was never interrupted";
  }
}

// Each write passes at most 3 bytes. 100 bytes then take 34 writes: 33 × 3 = 99, plus one for the
// last byte.
TEST(SerialPortFaults, ShortWritesGoOnUntilEveryByteIsOut) {
  PortRig rig;
  ASSERT_TRUE(rig.peer.ok());
  auto port = rig.open();
  ASSERT_TRUE(port);
  const int fd = port->native_handle();
  std::atomic<int> writes{0};
  rig.calls.write = [&](int to, const void* bytes, std::size_t size) {
    if (to == fd) ++writes;
    // Calls on other descriptors are counted out of `writes` but are still limited to 3 bytes,
    // through the real call.
    return FakeSystemCalls::real().write(to, bytes, std::min<std::size_t>(size, 3));
  };

  const core::Bytes bytes = counting_bytes(100);
  ASSERT_TRUE(port->write_all(bytes));
  EXPECT_EQ(rig.peer.read(100), bytes);
  EXPECT_EQ(writes.load(), 34);
}

// The port waits for POLLOUT before each write attempt. After EAGAIN it waits again instead of
// failing, and the second write sends all 40 bytes.
TEST(SerialPortFaults, AFullOutputBufferIsWaitedOutAndTheWriteMadeAgain) {
  PortRig rig;
  ASSERT_TRUE(rig.peer.ok());
  auto port = rig.open();
  ASSERT_TRUE(port);
  const int fd = port->native_handle();
  std::vector<std::string> steps;
  rig.calls.ppoll = [&](pollfd* entries, nfds_t count, const timespec* limit,
                        const sigset_t* mask) {
    if (entries[0].fd == fd && entries[0].events == POLLOUT) steps.push_back("wait writable");
    return FakeSystemCalls::real().ppoll(entries, count, limit, mask);
  };
  rig.calls.write = [&](int to, const void* bytes, std::size_t size) -> ssize_t {
    if (to != fd) return FakeSystemCalls::real().write(to, bytes, size);
    // steps holds one entry only on the first write attempt, right after the first wait; that
    // attempt is the one refused.
    if (steps.size() == 1) {
      steps.push_back("full");
      return fail_with(EAGAIN);
    }
    steps.push_back("write");
    return FakeSystemCalls::real().write(to, bytes, size);
  };

  const core::Bytes bytes = counting_bytes(40);
  ASSERT_TRUE(port->write_all(bytes));
  EXPECT_EQ(steps, (std::vector<std::string>{"wait writable", "full", "wait writable", "write"}));
  EXPECT_EQ(rig.peer.read(40), bytes);
}

// For each hang-up kind of event, the first write sends 4 of the 10 bytes. The next wait reports
// the event, and write_all fails as Disconnected without writing again; the peer has received
// exactly those 4 bytes.
TEST(SerialPortFaults, AHangUpInTheMiddleOfAWriteFailsItAsDisconnected) {
  for (const short event : {POLLHUP, POLLERR, POLLNVAL}) {
    SCOPED_TRACE(event);
    PortRig rig;
    ASSERT_TRUE(rig.peer.ok());
    auto port = rig.open();
    ASSERT_TRUE(port);
    const int fd = port->native_handle();
    // The first part goes out; then the line hangs up.
    int writes = 0;
    rig.calls.write = [&](int to, const void* bytes, std::size_t size) {
      if (to == fd) ++writes;
      return FakeSystemCalls::real().write(to, bytes, std::min<std::size_t>(size, 4));
    };
    rig.calls.ppoll = [&](pollfd* entries, nfds_t count, const timespec* limit,
                          const sigset_t* mask) {
      // The first wait, made before any write, goes to the real call, so the first part goes out;
      // every later wait on the port reports the event and returns 1.
      if (entries[0].fd == fd && writes > 0) {
        entries[0].revents = event;
        return 1;
      }
      return FakeSystemCalls::real().ppoll(entries, count, limit, mask);
    };

    auto written = port->write_all(counting_bytes(10));
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().kind, LinkError::Kind::Disconnected);
    EXPECT_EQ(written.error().text, "Serial port disconnected");
    EXPECT_EQ(writes, 1);
    EXPECT_EQ(rig.peer.read(4), counting_bytes(4));
  }
}

// The first wait asks for the whole 50 ms; the signal arrives after 20 ms, so the second wait asks
// for 50 − 20 = 30 ms.
TEST(SerialPortFaults, AWriteThatNeverBecomesPossibleEndsAtTheTimeout) {
  PortRig rig;
  ASSERT_TRUE(rig.peer.ok());
  auto port = rig.open();
  ASSERT_TRUE(port);
  const int fd = port->native_handle();
  // A signal 20 ms into the wait, then nothing until the wait's limit: the second wait is
  // only for what is left of the time-out.
  std::vector<std::chrono::nanoseconds> limits;
  rig.calls.ppoll = [&](pollfd* entries, nfds_t count, const timespec* limit,
                        const sigset_t* mask) {
    if (entries[0].fd != fd) return FakeSystemCalls::real().ppoll(entries, count, limit, mask);
    const auto asked =
        std::chrono::seconds(limit->tv_sec) + std::chrono::nanoseconds(limit->tv_nsec);
    limits.push_back(asked);
    if (limits.size() == 1) {
      rig.clock.advance(20ms);
      return fail_with(EINTR);
    }
    // Advancing by exactly the requested limit puts the clock on the deadline: 20 + 30 = 50 ms,
    // then TimedOut.
    rig.clock.advance(asked);
    return 0;
  };

  auto written = port->write_all(counting_bytes(10));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind, LinkError::Kind::TimedOut);
  EXPECT_EQ(written.error().text, "Operation timed out");
  EXPECT_EQ(limits, (std::vector<std::chrono::nanoseconds>{50ms, 30ms}));
  EXPECT_EQ(rig.clock.elapsed(), 50ms);
}

// TIOCOUTQ answers with the queued byte counts in `queued`, in turn; the last one stays.
void script_output_queue(PortRig& rig, int fd, std::vector<int> queued) {
  // Only TIOCOUTQ on the port's descriptor is scripted; other ioctls go to the real call. The
  // counter lives in the mutable lambda, so each look takes the next value.
  rig.calls.ioctl = [fd, queued, next = std::size_t{0}](int on, unsigned long request,
                                                        void* argument) mutable {
    if (on != fd || request != TIOCOUTQ)
      return FakeSystemCalls::real().ioctl(on, request, argument);
    *static_cast<int*>(argument) = queued[std::min(next++, queued.size() - 1)];
    return 0;
  };
}

// With queue sizes 30, 12 and 0, the port sleeps 200 µs after each of the two non-empty answers,
// and the third look ends the flush.
TEST(SerialPortFaults, FlushWaitsForTheOutputQueueToEmpty) {
  PortRig rig;
  ASSERT_TRUE(rig.peer.ok());
  auto port = rig.open();
  ASSERT_TRUE(port);
  script_output_queue(rig, port->native_handle(), {30, 12, 0});
  ASSERT_TRUE(port->flush());
  EXPECT_EQ(rig.clock.sleeps(), (std::vector<std::chrono::nanoseconds>{200us, 200us}));
}

// The queue stays at 7 bytes. The port keeps polling every 200 µs until the 50 ms limit: 50 ms /
// 200 µs = 250 sleeps, elapsed exactly 50 ms, then a TimedOut with its own text.
TEST(SerialPortFaults, AnOutputQueueThatNeverDrainsEndsTheFlushAtTheTimeout) {
  PortRig rig;
  ASSERT_TRUE(rig.peer.ok());
  auto port = rig.open();
  ASSERT_TRUE(port);
  script_output_queue(rig, port->native_handle(), {7});

  auto flushed = port->flush();
  ASSERT_FALSE(flushed);
  EXPECT_EQ(flushed.error().kind, LinkError::Kind::TimedOut);
  EXPECT_EQ(flushed.error().text, "timeout for retrying flush reached");
  EXPECT_EQ(rig.clock.elapsed(), 50ms);
  const auto sleeps = rig.clock.sleeps();
  EXPECT_EQ(sleeps.size(), 250u);
  EXPECT_EQ(std::count(sleeps.begin(), sleeps.end(), 200us), 250);
}

// A failing TIOCOUTQ ends the flush at once with kind Other. The system's text is prefixed with
// "flush failed: " and the errno is kept.
TEST(SerialPortFaults, AFailedLookAtTheOutputQueueKeepsTheSystemsText) {
  PortRig rig;
  ASSERT_TRUE(rig.peer.ok());
  auto port = rig.open();
  ASSERT_TRUE(port);
  const int fd = port->native_handle();
  rig.calls.ioctl = [&](int on, unsigned long request, void* argument) {
    if (on == fd && request == TIOCOUTQ) return fail_with(EIO);
    return FakeSystemCalls::real().ioctl(on, request, argument);
  };
  auto flushed = port->flush();
  ASSERT_FALSE(flushed);
  EXPECT_EQ(flushed.error().kind, LinkError::Kind::Other);
  EXPECT_EQ(flushed.error().text, "flush failed: Input/output error (os error 5)");
  EXPECT_EQ(flushed.error().os_errno, EIO);
}

// A failing wait or read returns the system's text and errno. EAGAIN or EINTR from the read gives
// a read of zero bytes, the same result as an idle line, and no error.
TEST(SerialPortFaults, ReadFailuresCarryTheSystemsTextAndErrnoAndABusyLineReadsNothing) {
  struct Case {
    std::string name;
    bool fail_the_wait;  // else the read itself fails
    int errnum;
    std::string text;  // empty: a read of nothing
  };
  const Case cases[] = {
      {"wait fails", true, ENOMEM, "Cannot allocate memory (os error 12)"},
      {"read fails", false, EIO, "Input/output error (os error 5)"},
      {"nothing there after all", false, EAGAIN, ""},
      {"read interrupted", false, EINTR, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PortRig rig;
    ASSERT_TRUE(rig.peer.ok());
    auto port = rig.open();
    ASSERT_TRUE(port);
    const int fd = port->native_handle();
    rig.calls.ppoll = [&](pollfd* entries, nfds_t count, const timespec* limit,
                          const sigset_t* mask) {
      if (entries[0].fd != fd) return FakeSystemCalls::real().ppoll(entries, count, limit, mask);
      if (c.fail_the_wait) return fail_with(c.errnum);
      entries[0].revents = POLLIN;
      // Only the port's entry is reported ready, so the read that follows is the only path into
      // the scripted failure.
      entries[1].revents = 0;
      return 1;
    };
    rig.calls.read = [&](int from, void* buffer, std::size_t size) -> ssize_t {
      if (from == fd) return fail_with(c.errnum);
      return FakeSystemCalls::real().read(from, buffer, size);
    };

    std::uint8_t buffer[16];
    auto read = port->read(buffer);
    if (c.text.empty()) {
      ASSERT_TRUE(read) << read.error().text;
      EXPECT_EQ(*read, 0u);
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().text, c.text);
      EXPECT_EQ(read.error().os_errno, c.errnum);
    }
  }
}

// The errno from open() decides the kind: ENOENT, ENODEV and ENXIO give PortNotFound; EACCES and
// EPERM give PortPermissionDenied; EBUSY gives PortOpenFailed. The errno is kept in every case.
TEST(SerialPortFaults, OpeningFailuresAreSortedByTheSystemsReasonAndKeepItsErrno) {
  struct Case {
    int errnum;
    ClientError::Kind kind;
  };
  const Case cases[] = {
      {ENOENT, ClientError::Kind::PortNotFound},
      {ENODEV, ClientError::Kind::PortNotFound},
      {ENXIO, ClientError::Kind::PortNotFound},
      {EACCES, ClientError::Kind::PortPermissionDenied},
      {EPERM, ClientError::Kind::PortPermissionDenied},
      {EBUSY, ClientError::Kind::PortOpenFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.errnum);
    PortRig rig;
    ASSERT_TRUE(rig.peer.ok());
    rig.calls.open = [&](const char*, int) { return fail_with(c.errnum); };
    auto port = rig.try_open();
    ASSERT_FALSE(port);
    EXPECT_EQ(port.error().kind, c.kind);
    EXPECT_EQ(port.error().os_errno, c.errnum);
  }
  PortRig rig;
  ASSERT_TRUE(rig.peer.ok());
  rig.calls.open = [](const char*, int) { return fail_with(EBUSY); };
  EXPECT_EQ(rig.try_open().error().message,
            "Failed to open serial port '" + rig.peer.path() + "': Device or resource busy");
  // open() still fails with EBUSY here, yet the message carries EMFILE. So the eventfd is made
  // before the device is opened, and its failure ends the open first.
  rig.calls.eventfd = [](unsigned int, int) { return fail_with(EMFILE); };
  EXPECT_EQ(rig.try_open().error().message,
            "Failed to open serial port '" + rig.peer.path() + "': Too many open files");
}

// In turn, each of the four flag words reads back with one flag flipped. The open must fail with
// PortOpenFailed, close every descriptor it made, and leave the terminal out of exclusive mode.
TEST(SerialPortFaults, SettingsThatDoNotReadBackAsWrittenFailTheOpenAndLeaveNothingBehind) {
  struct Case {
    std::string flags;
    tcflag_t termios::*field;
    tcflag_t changed;
  };
  const Case cases[] = {
      {"input", &termios::c_iflag, IXON},
      {"output", &termios::c_oflag, OPOST},
      {"control", &termios::c_cflag, CLOCAL},
      {"local", &termios::c_lflag, ECHO},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags);
    PortRig rig;
    ASSERT_TRUE(rig.peer.ok());
    int reads = 0;
    rig.calls.tcgetattr = [&](int fd, termios* attributes) {
      const int result = FakeSystemCalls::real().tcgetattr(fd, attributes);
      // The first call is left intact, so the port starts from the real settings it means to
      // change.
      if (++reads == 2) attributes->*c.field ^= c.changed;  // the read-back
      return result;
    };
    // Counted before and after the failed open: any descriptor left open would show as a
    // difference.
    const int fds = open_fd_count();
    auto port = rig.try_open();
    ASSERT_FALSE(port);
    EXPECT_EQ(port.error().kind, ClientError::Kind::PortOpenFailed);
    EXPECT_EQ(port.error().message, "Failed to open serial port '" + rig.peer.path() +
                                        "': Settings did not apply correctly");
    EXPECT_EQ(open_fd_count(), fds);
    EXPECT_EQ(exclusive_mode(rig.peer.path()), 0) << "exclusive mode was left";
  }
}

TEST(SerialPortFaults, ALockThatCannotBeTakenFailsTheOpen) {
  // A lock held elsewhere means a port in use: EBUSY, as open() says for one held in
  // exclusive mode.
  const struct {
    int errnum;
    std::string detail;
    int reported_errno;
  } cases[] = {
      {EWOULDBLOCK, "Unable to acquire exclusive lock on serial port", EBUSY},
      {ENOLCK, "No locks available", ENOLCK},
  };
  // EWOULDBLOCK becomes EBUSY with the port's own message; ENOLCK keeps its errno and the system's
  // text.
  for (const auto& [errnum, detail, reported_errno] : cases) {
    SCOPED_TRACE(detail);
    PortRig rig;
    ASSERT_TRUE(rig.peer.ok());
    rig.calls.flock = [&](int, int) { return fail_with(errnum); };
    const int fds = open_fd_count();
    auto port = rig.try_open();
    ASSERT_FALSE(port);
    EXPECT_EQ(port.error().kind, ClientError::Kind::PortOpenFailed);
    EXPECT_EQ(port.error().message,
              "Failed to open serial port '" + rig.peer.path() + "': " + detail);
    EXPECT_EQ(port.error().os_errno, reported_errno);
    EXPECT_EQ(open_fd_count(), fds);
    EXPECT_EQ(exclusive_mode(rig.peer.path()), 0);
  }
}

// Setting or clearing a modem line that fails with ENOTTY or EINVAL still lets the link open. Any
// other errno fails the open with ClientInitFailed, leaves no descriptor behind, and comes before
// the 50 ms settling sleep, so no sleep is made.
TEST(SerialPortFaults, OnlyAMissingModemLineIsForgivenWhenDtrIsAsserted) {
  struct Case {
    int errnum;
    std::string detail;  // empty: the port opens
  };
  const Case cases[] = {
      {ENOTTY, ""},
      {EINVAL, ""},
      {EIO, "Input/output error"},
      {EPERM, "Operation not permitted"},
      {EBADF, "Bad file descriptor"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.errnum);
    PortRig rig;
    ASSERT_TRUE(rig.peer.ok());
    rig.calls.ioctl = [&](int fd, unsigned long request, void* argument) {
      if (request == TIOCMBIS || request == TIOCMBIC) return fail_with(c.errnum);
      return FakeSystemCalls::real().ioctl(fd, request, argument);
    };
    const int fds = open_fd_count();
    auto link = open_serial_link(rig.peer.path(), BAUD, Duration::from_millis(50), rig.clock);
    if (c.detail.empty()) {
      ASSERT_TRUE(link) << link.error().message;
      // The device is given its 50 ms to notice DTR before anything is sent.
      EXPECT_EQ(rig.clock.sleeps(), (std::vector<std::chrono::nanoseconds>{50ms}));
      // Once open, the same failure of the modem-line call is the link's failure.
      auto cleared = (*link)->set_data_terminal_ready(false);
      ASSERT_FALSE(cleared);
      EXPECT_EQ(cleared.error().text, os_error_text(c.errnum));
      continue;
    }
    ASSERT_FALSE(link);
    EXPECT_EQ(link.error().kind, ClientError::Kind::ClientInitFailed);
    EXPECT_EQ(link.error().message,
              "Failed to initialize TYRN client for '" + rig.peer.path() + "': " + c.detail);
    EXPECT_EQ(open_fd_count(), fds);
    EXPECT_TRUE(rig.clock.sleeps().empty());
  }
}

}  // namespace
}  // namespace tyrn::client
