"""The client on a real terminal device: a pseudo-terminal whose master side plays the
board."""
import contextlib
import errno
import fcntl
import os
import select
import struct
import time

import pytest

import wire
from conftest import eventually, panic_exception_class
from tyrn_client import TYRNClient


@pytest.fixture
def pty():
    """(master fd, slave path); the test writes what the board sends to the master."""
    master, slave = os.openpty()
    path = os.ttyname(slave)
    os.close(slave)
    yield master, path
    os.close(master)


def read_available(fd, timeout=2.0):
    data = b""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        ready, _, _ = select.select([fd], [], [], 0.05)
        if ready:
            data += os.read(fd, 4096)
        elif data:
            break
    return data


TCGETS2 = 0x802C542A  # struct termios2: four flag words, line, 19 control chars, two speeds


def line_speeds(fd):
    raw = fcntl.ioctl(fd, TCGETS2, bytes(44))
    return struct.unpack_from("<II", raw, 36)


@pytest.mark.parametrize("baud_rate, expected", [(None, 2000000), (921600, 921600), (1234567, 1234567)])
def test_baud_rate_is_applied_exactly(pty, baud_rate, expected):
    master, path = pty
    client = TYRNClient(path, baud_rate=baud_rate)
    assert line_speeds(master) == (expected, expected)
    del client


def test_defaults_apply_when_none_is_given(pty):
    _, path = pty
    client = TYRNClient(path, baud_rate=None, timeout=None)
    start = time.monotonic()
    with pytest.raises(OSError) as info:
        client.get_data_packets(block=True)
    assert info.value.args == ("timed out waiting on channel",)
    assert 0.09 <= time.monotonic() - start < 2.0  # the default 0.1 s


def test_negative_timeout_opens_but_a_blocking_read_panics(pty):
    _, path = pty
    client = TYRNClient(path, timeout=-1.0)
    assert client.get_data_packets() == []
    with pytest.raises(panic_exception_class()) as info:
        client.get_data_packets(block=True)
    assert info.value.args == ("cannot convert float seconds to Duration: value is negative",)


def test_a_port_is_held_exclusively(pty):
    _, path = pty
    first = TYRNClient(path, 921600, 0.05)
    with pytest.raises(OSError) as info:
        TYRNClient(path)
    assert info.value.args[0].startswith(f"Failed to open serial port '{path}': ")
    del first
    TYRNClient(path)  # released with its client


def test_one_request_over_the_wire(pty):
    master, path = pty
    with TYRNClient(path, timeout=0.05) as client:
        os.write(master, wire.frame(wire.HEADER_RESPONSE, 1, wire.device_info_payload(9, b"2.0.1")))
        info = client.get_device_info(timeout_seconds=2.0)
        assert (info.id, info.firmware_version) == (9, "2.0.1")
        assert read_available(master) == bytes.fromhex("6BB6010000000000DC78")


def test_telemetry_over_the_wire(pty):
    master, path = pty
    with TYRNClient(path, timeout=0.05) as client:
        stream = b"".join(wire.data_frame(wire.telemetry_values(timestamp=i)) for i in range(30))
        os.write(master, b"\x00\xff" + stream)  # noise before the first frame is skipped
        packets = []
        deadline = time.monotonic() + 5.0
        while len(packets) < 30 and time.monotonic() < deadline:
            packets += client.get_data_packets(block=True)
        assert [p.timestamp_seconds for p in packets] == [float(i) for i in range(30)]


def hang_up(master, path):
    """A running client whose board goes away: its failure, as the next check raises it."""
    client = TYRNClient(path, timeout=0.05)
    client.start()
    os.close(master)
    assert eventually(lambda: not client.is_running())
    with pytest.raises(OSError) as info:
        client.ensure_ok()
    return info.value


def open_failure(path):
    with pytest.raises(OSError) as info:
        TYRNClient(path)
    return info.value


def held_by_another_client(master, path):
    first = TYRNClient(path)
    try:
        return open_failure(path)
    finally:
        del first


def unreadable_file(tmp_path):
    path = tmp_path / "port"
    path.touch(mode=0)
    return open_failure(str(path))


@pytest.mark.parametrize(
    ("make_failure", "text", "number"),
    [
        (lambda master, path, tmp: open_failure("/dev/tyrn-no-such-port"),
         "Serial port '/dev/tyrn-no-such-port' not found. Check the port name (e.g. COM8, /dev/ttyACM0).",
         errno.ENOENT),
        pytest.param(
            lambda master, path, tmp: unreadable_file(tmp),
            "Permission denied opening serial port '{tmp}/port'. Try running as admin or fixing udev permissions.",
            errno.EACCES,
            marks=pytest.mark.skipif(os.geteuid() == 0, reason="root may open any file"),
        ),
        (lambda master, path, tmp: open_failure(str(tmp)),
         "Failed to open serial port '{tmp}': Is a directory", errno.EISDIR),
        (lambda master, path, tmp: held_by_another_client(master, path),
         "Failed to open serial port '{path}': ", errno.EBUSY),
        # The far end went away: the system gave no errno.
        (lambda master, path, tmp: hang_up(master, path), "Serial port disconnected", None),
    ],
    ids=["missing", "permission", "directory", "exclusive", "disconnected"],
)
def test_a_failure_keeps_its_text_as_the_one_argument_and_carries_the_systems_errno(
    tmp_path, make_failure, text, number
):
    master, slave = os.openpty()
    path = os.ttyname(slave)
    os.close(slave)
    try:
        error = make_failure(master, path, tmp_path)
    finally:
        with contextlib.suppress(OSError):
            os.close(master)
    expected = text.format(path=path, tmp=tmp_path)
    assert type(error) is OSError
    # A lock held elsewhere or exclusive mode: the detail depends on who may open what.
    assert str(error).startswith(expected) if expected.endswith(": ") else str(error) == expected
    assert error.args == (str(error),)
    assert (error.errno, error.strerror, error.filename) == (number, None, None)
