"""The board simulator on a real pseudo-terminal, driven with hand-built frames.

Needs tyrn-sim (installed with the package, or named by TYRN_SIM); skipped otherwise.
Reads and writes the frames with the test helpers of wire.py, not with the client, so it
checks the simulator independently of the client.
"""

from __future__ import annotations

import json
import math
import re
import os
import select
import signal
import struct
import subprocess
import termios
import time
from pathlib import Path

import pytest

import wire
from tyrn.sim import Simulator
from wire import command


def _simulator_path():
    try:
        from tyrn.sim import SimulatorError, find_sim
    except ImportError:
        return os.environ.get("TYRN_SIM")
    try:
        return find_sim()
    except SimulatorError:
        return None


SIM = _simulator_path()
pytestmark = pytest.mark.skipif(not SIM, reason="no tyrn-sim found (TYRN_SIM, beside the "
                                "interpreter, or on PATH)")

class Board:
    """A running simulator and a raw connection to its terminal."""

    def __init__(self, tmp_path: Path, *args: str, status_on_stderr: int | None = None) -> None:
        """status_on_stderr: a descriptor for standard error, which then also gets the
        status reports (no status file)."""
        self.status_path = tmp_path / "status.json"
        status_option = ["--status-file", str(self.status_path)] if status_on_stderr is None else []
        self.process = subprocess.Popen(
            [SIM, *status_option, *args],
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE if status_on_stderr is None else status_on_stderr,
        )
        ready, _, _ = select.select([self.process.stdout], [], [], 5.0)
        assert ready, "the simulator printed no port"
        self.port = self.process.stdout.readline().decode().strip()
        self.fd = os.open(self.port, os.O_RDWR | os.O_NOCTTY)
        attributes = termios.tcgetattr(self.fd)
        attributes[0] = 0  # iflag: no translation, no flow control
        attributes[1] = 0  # oflag: no post-processing
        attributes[2] |= termios.CREAD | termios.CLOCAL
        attributes[3] = 0  # lflag: no echo, not canonical
        attributes[6][termios.VMIN] = 0
        attributes[6][termios.VTIME] = 0
        termios.tcsetattr(self.fd, termios.TCSANOW, attributes)
        self.scanner = wire.FrameScanner({wire.HEADER_DATA, wire.HEADER_RESPONSE})
        self.data: list[tuple[float, int, dict]] = []  # arrival time, sequence, values
        self.responses: list[tuple[int, bytes]] = []
        self.hung_up = False

    def send(self, data: bytes) -> None:
        os.write(self.fd, data)

    def pump(self, seconds: float) -> None:
        deadline = time.monotonic() + seconds
        while (left := deadline - time.monotonic()) > 0 and not self.hung_up:
            ready, _, _ = select.select([self.fd], [], [], left)
            if not ready:
                continue
            try:
                chunk = os.read(self.fd, 4096)
            except OSError:
                chunk = b""
            if not chunk:
                self.hung_up = True
                break
            now = time.monotonic()
            for header, identifier, payload in self.scanner.feed(chunk):
                if header == wire.HEADER_DATA:
                    assert len(payload) == wire.telemetry_payload_size()
                    self.data.append((now, identifier, wire.decode_telemetry(payload)))
                else:
                    self.responses.append((identifier, payload))

    def wait_response(self, identifier: int, seconds: float = 2.0) -> bytes | None:
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline:
            for index, (got, payload) in enumerate(self.responses):
                if got == identifier:
                    del self.responses[index]
                    return payload
            self.pump(0.02)
        return None

    def status(self) -> dict:
        before = self.status_path.stat().st_mtime_ns if self.status_path.exists() else None
        self.process.send_signal(signal.SIGUSR1)
        deadline = time.monotonic() + 2.0
        while time.monotonic() < deadline:
            if self.status_path.exists() and self.status_path.stat().st_mtime_ns != before:
                return json.loads(self.status_path.read_text())
            self.pump(0.02)
        raise AssertionError("no status report after SIGUSR1")

    def close(self) -> tuple[int, dict]:
        os.close(self.fd)
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
        code = self.process.wait(timeout=5)
        self.process.stdout.close()
        if self.process.stderr is not None:
            self.process.stderr.close()
        return code, json.loads(self.status_path.read_text())


@pytest.fixture
def board_factory(tmp_path):
    boards = []

    def start(*args: str, **options) -> Board:
        boards.append(Board(tmp_path, *args, **options))
        return boards[-1]

    yield start
    for board in boards:
        if board.process.poll() is None:
            board.process.kill()
            board.process.wait()


def acceleration(values):
    return wire.vector(values, "raw_acceleration_{}_gs")


def attitude(values):
    return wire.vector(values, "est_quaternion_{}", "wxyz")


def rotate(q: tuple[float, float, float, float], v: tuple[float, float, float]):
    w, x, y, z = q
    tx, ty, tz = 2 * (y * v[2] - z * v[1]), 2 * (z * v[0] - x * v[2]), 2 * (x * v[1] - y * v[0])
    return (
        v[0] + w * tx + (y * tz - z * ty),
        v[1] + w * ty + (z * tx - x * tz),
        v[2] + w * tz + (x * ty - y * tx),
    )


def mounting(v):
    """The host's turn from the sensor frame into the body frame: +45 degrees about z."""
    c = math.sqrt(0.5)
    return (c * v[0] - c * v[1], c * v[0] + c * v[1], v[2])


def inverse3(m):
    a, b, c, d, e, f, g, h, i = m
    det = a * (e * i - f * h) - b * (d * i - f * g) + c * (d * h - e * g)
    adj = [e * i - f * h, c * h - b * i, b * f - c * e,
           f * g - d * i, a * i - c * g, c * d - a * f,
           d * h - e * g, b * g - a * h, a * e - b * d]  # fmt: skip
    return [value / det for value in adj]


def test_hand_built_frame_crc_matches_the_known_device_info_command():
    assert command(1) == bytes.fromhex("6BB6010000000000DC78")
    assert command(255) == bytes.fromhex("6BB6FF0000000000DD81")


def test_board_at_rest_streams_valid_telemetry_and_answers_device_info(board_factory):
    # An ideal IMU, so the readings at rest are exactly the motion's.
    board = board_factory("--device-id", "0x0102030405060708", "--firmware", "9.8.7", "--ideal-imu")
    board.pump(0.3)
    board.send(command(1))
    info = board.wait_response(1)
    board.pump(0.5)

    assert info is not None and len(info) == 16
    assert struct.unpack_from("<Q", info)[0] == 0x0102030405060708
    assert info[8:].rstrip(b"\0") == b"9.8.7"
    assert board.scanner.bad == 0
    assert len(board.data) >= 40  # about 80 at 100 Hz

    stamps = [values["timestamp_seconds"] for _, _, values in board.data]
    steps = [b - a for a, b in zip(stamps, stamps[1:])]
    assert all(step == pytest.approx(0.01, abs=1e-6) for step in steps)
    sequence = [identifier for _, identifier, _ in board.data]
    assert sequence == list(range(sequence[0], sequence[0] + len(sequence)))

    rest = board.data[-1][2]
    assert acceleration(rest) == pytest.approx((0, 0, 1), abs=1e-6)
    assert attitude(rest) == pytest.approx((1, 0, 0, 0))
    assert wire.vector(rest, "raw_angular_rate_{}_deg_per_s") == (0, 0, 0)
    assert rest["pressure_pascals"] == pytest.approx(101325, abs=0.5)
    assert rest["temperature_celsius"] == pytest.approx(15.0, abs=1e-4)
    assert (rest["est_position_z_meters"], rest["est_velocity_z_meters_per_s"]) == (0, 0)

    code, report = board.close()
    assert code == 0
    assert report["commands"] == {"1": 1} and report["responses"] == {"1": 1}
    assert report["data_frames_sent"] >= len(board.data)


def test_true_calibration_puts_the_field_on_a_48_microtesla_sphere(board_factory):
    # An ideal IMU, so that the attitude estimate is the true attitude.
    board = board_factory("--profile", "tumble", "--mag-noise", "0", "--ideal-imu")
    truth = board.status()
    offsets, matrix = truth["hard_iron_offset"], inverse3(truth["soft_iron_matrix"])
    board.send(command(6, struct.pack("<12f", *offsets, *matrix)))
    assert board.wait_response(6) == b"\x01"
    board.data.clear()
    board.pump(1.0)

    assert len(board.data) > 50
    field_world = truth["earth_field_world_microteslas"]
    for _, _, v in board.data:
        magnetic = wire.vector(v, "magnetic_field_{}_microteslas")
        assert math.dist(magnetic, (0, 0, 0)) == pytest.approx(48.0, abs=0.01)
        # The host's convention: body = Rz(+45) * sensor, world = q * body.
        q = attitude(v)
        assert rotate(q, mounting(magnetic)) == pytest.approx(field_world, abs=0.01)
        assert rotate(q, mounting(acceleration(v))) == pytest.approx((0, 0, 1), abs=1e-4)

    board.send(command(8))
    calibration = board.wait_response(8)
    assert calibration is not None and len(calibration) == 144
    assert struct.unpack_from("<12f", calibration, 96) == pytest.approx([*offsets, *matrix], rel=1e-6)


def test_status_report_records_config_mock_frames_and_cancel(board_factory):
    board = board_factory()
    name = b"bench".ljust(32, b"\0")
    board.send(command(3, name + struct.pack("<HB", 50, 2)))
    assert board.wait_response(3) == b"\x01"
    board.send(command(2))
    config = board.wait_response(2)
    assert config == name + struct.pack("<HB", 50, 2)

    board.data.clear()
    board.pump(0.5)
    stamps = [values["timestamp_seconds"] for _, _, values in board.data]
    assert all(b - a == pytest.approx(0.02, abs=1e-6) for a, b in zip(stamps, stamps[1:]))

    board.send(command(5))
    assert board.wait_response(5) == b"\x01"
    board.send(wire.frame(wire.HEADER_MOCK, ord("H"), bytes(286)))
    for tick in range(3):
        board.send(wire.frame(wire.HEADER_MOCK, ord("A"), struct.pack("<I", tick) + bytes(6)))
    board.send(b"\x6b\xb6\x01\x00\x00\x00\x00\x00\x00\x00")  # a command with a broken checksum
    board.send(command(255))
    assert board.wait_response(255) == b"\x01"
    board.send(wire.frame(wire.HEADER_MOCK, ord("M"), bytes(11)))

    report = board.status()
    assert report["commands"] == {"2": 1, "3": 1, "5": 1, "255": 1}
    assert report["mock_frames"] == {"65": 3, "72": 1, "77": 1}
    assert report["mock_frames_outside_mock_mode"] == 1
    assert report["mock_frames_bad_length"] == 0
    assert report["rejected_frames"] == 1
    assert report["mock_mode"] is False
    assert report["config"] == {"name": "bench", "frequency": 50, "protocol": 2}


@pytest.mark.parametrize(
    ("args", "identifier", "expected"),
    [
        (("--reject", "3"), 3, b"\x00"),
        (("--reject-mock",), 5, b"\x00"),
        (("--never-answer", "1"), 1, None),
    ],
)
def test_command_faults_refuse_or_swallow_the_command(board_factory, args, identifier, expected):
    board = board_factory(*args)
    payload = b"x".ljust(32, b"\0") + struct.pack("<HB", 10, 1) if identifier == 3 else b""
    board.send(command(identifier, payload))
    assert board.wait_response(identifier, 1.0) == expected
    report = board.status()
    assert report["config"]["frequency"] == 100  # a refused set-config changes nothing
    assert report["mock_mode"] is False


def test_never_answer_with_a_count_swallows_only_that_arrival_of_the_command(board_factory):
    board = board_factory("--never-answer", "6:2")
    answers = []
    for offset in (1.0, 2.0, 3.0):
        board.send(command(6, struct.pack("<12f", offset, 0, 0, *[1, 0, 0, 0, 1, 0, 0, 0, 1])))
        answers.append(board.wait_response(6, 0.5))
    assert answers == [b"\x01", None, b"\x01"]
    report = board.status()
    assert report["commands_unanswered"] == {"6": 1}
    assert report["calibration"]["magnetometer_offsets"] == [3, 0, 0]  # the second was not carried out


def test_corrupted_and_garbled_stream_still_yields_the_intact_frames(board_factory):
    board = board_factory("--corrupt-fraction", "0.3", "--drop-fraction", "0.1", "--garbage", "--seed", "7")
    board.pump(0.3)
    board.send(command(1))
    assert board.wait_response(1) is not None
    board.pump(0.7)
    code, report = board.close()

    assert code == 0
    assert report["data_frames_corrupted"] > 0 and report["data_frames_dropped"] > 0
    assert report["garbage_bytes_sent"] > 0
    assert board.scanner.bad >= report["data_frames_corrupted"] // 2
    received = len(board.data)
    intact = report["data_frames_sent"] - report["data_frames_corrupted"]
    assert intact - 10 <= received <= intact


def test_reboot_goes_silent_then_restarts_the_clock(board_factory):
    board = board_factory("--reboot-seconds", "0.5")
    board.pump(0.3)
    board.send(command(4))
    sent = time.monotonic()
    board.pump(1.2)
    stamps = [values["timestamp_seconds"] for _, _, values in board.data]
    restart = next((k for k in range(1, len(stamps)) if stamps[k] < stamps[k - 1]), None)

    assert restart is not None, "the clock did not start again after the reboot"
    assert stamps[restart] == 0.0
    assert board.data[restart][0] - sent >= 0.4
    assert len(stamps) - restart >= 30  # streaming again at 100 Hz
    report = board.status()
    assert report["reboots"] == 1 and "4" not in report["responses"]


def test_close_after_hangs_up_the_port_and_exits(board_factory):
    board = board_factory("--close-after", "0.5")
    board.pump(3.0)
    assert board.hung_up
    assert board.process.wait(timeout=2) == 0
    assert json.loads(board.status_path.read_text())["data_frames_sent"] >= 40


def read_until_closed(fd: int, seconds: float = 10.0) -> bytes:
    data, deadline = b"", time.monotonic() + seconds
    while (left := deadline - time.monotonic()) > 0:
        ready, _, _ = select.select([fd], [], [], left)
        chunk = os.read(fd, 65536) if ready else b""
        if not chunk:
            break
        data += chunk
    return data


def test_status_reports_to_a_pipe_nobody_reads_are_dropped_and_counted_while_telemetry_flows(
    board_factory,
):
    read_end, write_end = os.pipe()
    try:
        board = board_factory(status_on_stderr=write_end)
        # Unknown commands lengthen every report to about 15 kB, more than a pipe takes at
        # once, so the pipe fills with parts of reports as well as whole ones.
        for identifier in range(1000, 1600):
            board.send(command(identifier))
        board.pump(0.3)
        board.data.clear()
        for _ in range(100):
            board.process.send_signal(signal.SIGUSR1)
            board.pump(0.02)
        assert len(board.data) >= 100  # about 200 in 2 s at 100 Hz; none once stalled
        assert os.get_blocking(write_end)  # the pipe's mode, which we share, is left alone
        os.close(write_end)
        write_end = -1

        os.close(board.fd)
        board.process.send_signal(signal.SIGTERM)
        output = read_until_closed(read_end)
        assert board.process.wait(timeout=5) == 0
    finally:
        os.close(read_end)
        if write_end >= 0:
            os.close(write_end)

    assert output.endswith(b"\n")
    reports = [json.loads(line) for line in output.splitlines()]  # whole lines, none run together
    dropped = [report["status_reports_dropped"] for report in reports]
    assert dropped == sorted(dropped) and dropped[-1] > 0
    assert all(len(report["commands"]) == 600 for report in reports)


@pytest.mark.parametrize("args, message", [
    (["--bogus"], "unknown option '--bogus'"),
    (["--frequency"], "--frequency needs a value"),
    (["--garbage=yes"], "--garbage takes no value"),
    (["--frequency", "0"], "--frequency must be at least 1"),
    (["--seed=0x"], "--seed needs a whole number up to 18446744073709551615, got '0x'"),
    (["--duration", "-1"], "--duration must not be negative"),
    (["--drop-fraction", "1.5"], "--drop-fraction must lie between 0 and 1"),
    (["--hard-iron", "1,2"], "--hard-iron needs 3 comma-separated numbers"),
    (["--accel-matrix", "1,0,0,0,1,0,0,0"], "--accel-matrix needs 9 comma-separated numbers"),
    (["--gyro-drift", "0,x,0"], "--gyro-drift needs a finite number, got 'x'"),
    (["--gyro-noise-density", "-0.1"], "--gyro-noise-density must not be negative"),
    (["--ideal-imu=1"], "--ideal-imu takes no value"),
    (["--name", "n" * 33], "--name takes at most 32 bytes"),
    (["--link="], "--link needs a path"),
    (["--profile", "fly"], "--profile must be rest, tumble, flight or faces, got 'fly'"),
    (["--reject", "65536"], "--reject needs a whole number up to 65535, got '65536'"),
    (["--profile", "flight", "--repeat", "30"], "--repeat must be at least 36 (a flight lands 35.9 s after it starts)"),
    (["--repeat", "60"], "--repeat needs --profile flight"),
])
def test_bad_options_are_refused_with_their_reason_and_the_usage(args, message):
    result = subprocess.run([SIM, *args], capture_output=True, text=True, timeout=30)
    assert result.returncode == 2
    assert result.stderr.splitlines()[:2] == [f"tyrn-sim: {message}", f"usage: {SIM} [options]"]
    assert result.stdout == ""


def test_help_shows_every_default_of_the_options():
    result = subprocess.run([SIM, "-h"], capture_output=True, text=True, timeout=30)
    assert result.returncode == 0
    for line in ("  --frequency HZ            telemetry rate, 1 to 10000 (default 100)",
                 "  --device-id N             id in the device information (default 0x123456789ABCDEF0)",
                 "  --name TEXT               device name, at most 32 bytes (default 'TYRN sim')",
                 "                            (default 1.08,0.05,-0.03,0.05,0.95,0.04,-0.03,0.04,1.02)"):
        assert line in result.stdout.splitlines()


# (options, what the status report's imu_errors then hold)
IMU_ERRORS = {
    "the defaults": ([], {"accelerometer_offsets_gs": [0.03, -0.02, 0.045],
                          "gyroscope_offsets_deg_per_s": [0.8, -0.5, 0.6], "accelerometer_noise_density": 0.00015}),
    "ideal": (["--ideal-imu"], {"accelerometer_offsets_gs": [0, 0, 0], "accelerometer_matrix": [1, 0, 0, 0, 1, 0, 0, 0, 1],
                                "gyroscope_drift_deg_per_s2": [0, 0, 0], "gyroscope_random_walk": 0}),
    "ideal but for what follows": (
        ["--ideal-imu", "--accel-offsets", "0.1,0,-0.1", "--accel-matrix", "2,0,0,0,1,0,0,0,1",
         "--gyro-offsets", "1,2,3", "--gyro-drift", "0.5,0,0", "--accel-noise-density", "0.001",
         "--accel-random-walk", "0.002", "--gyro-noise-density", "0.3", "--gyro-random-walk", "0.4"],
        {"accelerometer_offsets_gs": [0.1, 0, -0.1], "accelerometer_matrix": [2, 0, 0, 0, 1, 0, 0, 0, 1],
         "gyroscope_offsets_deg_per_s": [1, 2, 3], "gyroscope_drift_deg_per_s2": [0.5, 0, 0],
         "accelerometer_noise_density": 0.001, "accelerometer_random_walk": 0.002,
         "gyroscope_noise_density": 0.3, "gyroscope_random_walk": 0.4}),
}


@pytest.mark.parametrize(("args", "expected"), IMU_ERRORS.values(), ids=IMU_ERRORS.keys())
def test_the_imu_errors_set_are_the_ones_reported(args, expected):
    with Simulator(extra_args=args, executable=SIM) as sim:
        errors = sim.status()["imu_errors"]
    assert {name: errors[name] for name in expected} == expected


def test_the_faces_profile_turns_onto_the_next_face_on_each_signal():
    with Simulator(profile="faces", executable=SIM) as sim:
        faces = [sim.status()["face"]]
        for _ in range(6):
            sim.next_face()
            faces.append(sim.status()["face"])
    assert faces == ["+Z up", "-Z up", "+X up", "-X up", "+Y up", "-Y up", "+Z up"]


@pytest.mark.parametrize(("profile", "args", "then"), [
    ("flight", [], "then it stays landed (--repeat S flies again every S seconds)"),
    ("flight", ["--repeat", "50"], "again every 50 s (lift-offs at 2 s, 52 s, ...)"),
    ("rest", [], None),
])
def test_the_flight_profile_says_its_timeline_before_its_port(profile, args, then):
    with Simulator(profile=profile, extra_args=args, executable=SIM) as sim:
        notes = sim.notes
    if then is None:
        assert notes == []
        return
    [note] = notes
    timeline = r"lift-off at 2\.0 s, burnout at 4\.0 s, apogee of \d{3} m at \d+\.\d s, landed at \d+\.\d s"
    assert re.fullmatch(f"tyrn-sim: flight: {timeline}; {re.escape(then)}", note), note
