"""The tyrn command and the tyrn package, against the simulated board where it needs one.

Tests that need a board start tyrn-sim through tyrn.sim.Simulator and are skipped when
the simulator cannot be found (TYRN_SIM, beside the interpreter, or on PATH).
"""

from __future__ import annotations

import csv
import fcntl
import io
import json
import math
import os
import re
import select
import signal
import struct
import subprocess
import sys
import termios
import time
from pathlib import Path

import pytest

import tyrn_client
from rich.console import Console
from tyrn import _native, logfile
from tyrn.cli import replay
from tyrn.cli.display import LiveTable, ProgressDisplay, plain_row
from tyrn.cli.common import NOT_FOUND_HINT
from tyrn.cli.main import main
from tyrn.extras import install_command
from tyrn.cli.stream import CsvSink, StreamResult
from tyrn.cli.telemetry_columns import all_columns, default_columns
from conftest import needs_sim, tyrn
from test_logfile import log_bytes
from tyrn.sim import Simulator

MISSING_PORT = "/dev/tyrn-missing-port"


def f32(value: float) -> float:
    return struct.unpack("<f", struct.pack("<f", value))[0]


@pytest.fixture
def board():
    """A simulated board at rest, with an ideal IMU so that it reads exactly 1 g up, stopped
    after the test."""
    with Simulator(extra_args=("--device-id", "0x0102030405060708", "--firmware", "9.8.7", "--ideal-imu")) as sim:
        yield sim


# -- board commands ---------------------------------------------------------------------------


@needs_sim
def test_info_shows_the_boards_identity_and_configuration(board):
    result = tyrn("info", board.port)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [
        f"Port:       {board.port}",
        "Device id:  0x0102030405060708",
        "Firmware:   9.8.7",
        "Name:       TYRN sim",
        "Frequency:  100 Hz",
        "Protocol:   USB",
    ]


@needs_sim
def test_config_shows_without_options_and_changes_only_the_settings_given(board):
    shown = tyrn("config", board.port)
    assert shown.returncode == 0, shown.stderr
    assert "3" not in board.status()["commands"]  # nothing was written

    changed = tyrn("config", board.port, "--frequency", "50", "--protocol", "spi")
    assert changed.returncode == 0, changed.stderr
    assert changed.stdout.splitlines()[1:] == ["Name:       TYRN sim", "Frequency:  50 Hz", "Protocol:   SPI"]
    assert board.status()["config"] == {"name": "TYRN sim", "frequency": 50, "protocol": 4}

    renamed = tyrn("config", board.port, "--name", "rocket")
    assert renamed.returncode == 0, renamed.stderr
    assert board.status()["config"] == {"name": "rocket", "frequency": 50, "protocol": 4}


@needs_sim
def test_config_refused_by_the_board_fails_plainly():
    with Simulator(extra_args=("--reject", "3")) as sim:
        result = tyrn("config", sim.port, "--frequency", "20", "--timeout", "1")
    assert result.returncode == 1
    assert result.stderr.startswith("tyrn: the board refused the configuration")


@needs_sim
def test_stream_prints_a_table_row_per_packet_up_to_the_count(board):
    result = tyrn("stream", board.port, "--count", "7")
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines[0].split()[:3] == ["time", "s", "temp"]
    rows = [line.split() for line in lines[1:-1]]
    assert len(rows) == 7
    assert all(float(row[4]) == 1.0 for row in rows)  # az: a board at rest reads 1 g up
    summary = re.fullmatch(r"Received 7 packets in ([\d.]+) s: ([\d.]+) s of board time, ([\d.]+) packets/s\.", lines[-1])
    host, board_time, rate = map(float, summary.groups())
    # Nothing that queued before the command counts: the board's time fits in the host's.
    assert rate == pytest.approx(100, abs=1) and board_time == pytest.approx(0.07, abs=0.006)
    assert host >= board_time - 0.02


@needs_sim
def test_stream_csv_has_the_hosts_time_then_every_field_in_shortest_single_precision_text(board, tmp_path):
    path = tmp_path / "telemetry.csv"
    before = time.time()
    result = tyrn("stream", board.port, "--count", "20", "--csv", str(path))
    after = time.time()
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith(f"Received 20 packets in ") and str(path) in result.stdout

    rows = list(csv.reader(path.open()))
    assert rows[0] == ["host_time_seconds", *tyrn_client.TYRNDataPacket.__struct_fields__]
    assert len(rows) == 21
    arrivals = [float(row[0]) for row in rows[1:]]
    assert before <= arrivals[0] and arrivals == sorted(arrivals) and arrivals[-1] <= after
    for row in rows[1:]:
        for name, text in zip(rows[0][2:], row[2:]):
            # The shortest text of a single-precision value: its own text again when read back.
            assert _native.f32_text(float(text)) == text, (name, text)
    values = [dict(zip(rows[0], map(float, row))) for row in rows[1:]]
    stamps = [v["timestamp_seconds"] for v in values]
    assert all(b - a == pytest.approx(0.01, abs=1e-6) for a, b in zip(stamps, stamps[1:]))
    assert all(v["raw_acceleration_z_gs"] == 1.0 and v["est_quaternion_w"] == 1.0 for v in values)
    assert all(math.isclose(v["pressure_pascals"], 101325.0, abs_tol=0.5) for v in values)


def test_stream_csv_reads_back_to_exactly_the_values_of_the_packet():
    awkward = [1 / 3, 0.1, -123.456, 1e-7, 3.4e38, -0.0, 101325.0, 48.70409774780273, 2.5e-42, 7.0,
               1e10, -1 / 7, 0.3, 1.0, 0.0, 0.7071067811865476, -0.5]
    packet = tyrn_client.TYRNDataPacket(1234.567890123456789, *awkward)
    out = io.StringIO()
    CsvSink(out, all_columns(), None)([packet], 1_700_000_000.25, StreamResult())
    header, row = list(csv.reader(io.StringIO(out.getvalue())))
    assert row[0] == "1700000000.250000"
    for name, text in zip(header[1:], row[1:]):
        value = getattr(packet, name)
        if name == "timestamp_seconds":  # the board sends it in double precision
            assert float(text) == value and text == repr(value)
        else:
            assert f32(float(text)) == value and len(text) <= len(repr(value)), (name, text)


@needs_sim
def test_stream_fields_choose_the_columns_of_the_lines_and_of_the_csv(board):
    lines = tyrn("stream", board.port, "--count", "3", "--fields", "mz,time,est_tilt_angle_degrees")
    assert lines.returncode == 0, lines.stderr
    assert lines.stdout.splitlines()[0] == " mz uT    time s tilt deg"
    rows = tyrn("stream", board.port, "--count", "3", "--fields", "az,time", "--csv", "-")
    assert rows.returncode == 0, rows.stderr
    header, *values = list(csv.reader(io.StringIO(rows.stdout)))
    assert header == ["host_time_seconds", "raw_acceleration_z_gs", "timestamp_seconds"]
    assert [row[1] for row in values] == ["1", "1", "1"]


@needs_sim
def test_stream_every_prints_the_latest_packet_once_per_interval(board):
    result = tyrn("stream", board.port, "--every", "0.25", "--duration", "1.4", "--fields", "time,az")
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines[0] == "   time s   az g"
    stamps = [float(line.split()[0]) for line in lines[1:-1]]
    # About 6 lines, one each 0.25 s of the board's 100 Hz, on a machine that may be busy.
    assert 3 <= len(stamps) <= 8 and stamps == sorted(stamps)
    assert all(b - a >= 0.2 for a, b in zip(stamps, stamps[1:]))
    assert lines[-1].startswith("Received ")


def test_default_columns_fit_100_characters_in_lines_and_in_the_live_table():
    columns = default_columns()
    zero = tyrn_client.TYRNDataPacket.default_zero()
    line = plain_row([column.cell(zero) for column in columns], [column.width for column in columns])
    assert len(line) <= 100
    out = io.StringIO()
    table = LiveTable(out, [c.heading for c in columns], [c.width for c in columns])
    table.console = Console(file=out, width=100, height=40, force_terminal=True, highlight=False)
    table.console.print(table.render([[c.cell(zero) for c in columns]] * 3, "3 packets"))
    shown = re.sub(r"\x1b\[[0-9;]*m", "", out.getvalue()).splitlines()
    assert len(shown) == 5 and max(map(len, shown)) <= 100  # nothing wrapped
    assert shown[1] == line


def test_progress_off_a_terminal_is_a_plain_line_at_most_every_interval_and_the_last_one():
    now = [0.0]
    out = io.StringIO()
    with ProgressDisplay(out, 10.0, plain_seconds=1.0, clock=lambda: now[0]) as progress:
        for step in range(25):
            now[0] = step * 0.1
            progress.update(now[0], f"{now[0]:.1f} s")
        progress.update(2.45, "done", force=True)
    assert out.getvalue().splitlines() == ["0.0 s", "1.0 s", "2.0 s", "done"]

    quiet = io.StringIO()
    with ProgressDisplay(quiet, 10.0, plain_seconds=None) as progress:
        progress.update(1.0, "never shown", force=True)
    assert quiet.getvalue() == ""


def run_on_terminal(*args: str, columns: int = 100, rows: int = 30, status: int = 0) -> str:
    """Runs the command with a pseudo-terminal of that size as its output; what it showed."""
    master, slave = os.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", rows, columns, 0, 0))
    process = subprocess.Popen([sys.executable, "-m", "tyrn", *args], stdout=slave, stderr=slave,
                               env={**os.environ, "TERM": "xterm-256color"})
    os.close(slave)
    shown = b""
    try:
        while True:
            ready, _, _ = select.select([master], [], [], 60)
            assert ready, "the command went quiet"
            try:
                chunk = os.read(master, 65536)
            except OSError:  # EIO: the command ended and closed the terminal
                break
            if not chunk:
                break
            shown += chunk
        assert process.wait(timeout=60) == status, shown
    finally:
        os.close(master)
        if process.poll() is None:
            process.kill()
            process.wait()
    return shown.decode()


@needs_sim
def test_stream_on_a_terminal_redraws_one_table_in_place(board):
    shown = run_on_terminal("stream", board.port, "--duration", "1")
    assert "\x1b[" in shown  # drawn with the terminal's control sequences
    text = re.sub(r"\x1b\[[0-9;?]*[A-Za-z]", "", shown)
    # The heading is drawn again on each redraw; a carriage return starts a line over.
    assert text.count("   time s temp C") > 1
    assert max(len(segment) for line in text.split("\n") for segment in line.split("\r")) <= 100
    assert re.search(r"Received \d+ packets in [\d.]+ s", text)


@needs_sim
def test_stream_for_a_duration_to_standard_output_keeps_the_summary_apart(board):
    result = tyrn("stream", board.port, "--duration", "0.5", "--csv", "-")
    assert result.returncode == 0, result.stderr
    rows = list(csv.reader(io.StringIO(result.stdout)))
    assert rows[0][:2] == ["host_time_seconds", "timestamp_seconds"]
    # About 50 at 100 Hz, plus whatever queued while a busy machine opened the port.
    assert 30 <= len(rows) - 1 <= 500
    assert result.stderr.startswith(f"Received {len(rows) - 1} packets in ")


def test_calibrate_plot_without_matplotlib_says_so_before_collecting(monkeypatch, capsys, tmp_path):
    monkeypatch.setitem(sys.modules, "matplotlib", None)  # makes the import fail
    assert main(["calibrate", MISSING_PORT, "--plot", str(tmp_path / "x.png")]) == 1
    assert capsys.readouterr().err == (
        f"tyrn: --plot needs matplotlib, which is not installed: {install_command('plot')}\n"
    )


@needs_sim
@pytest.mark.parametrize(
    ("options", "expected_line"),
    [
        (["--no-realtime"], "as fast as the link takes them."),
        (["--speed", "4"], "about 0.7 s at speed 4."),  # 225 paced steps of 10 ms, 4 times faster
    ],
)
def test_replay_sends_every_record_of_the_log_to_the_board(board, tmp_path, options, expected_line):
    log = tmp_path / "flight.log"
    written = logfile.write_log(log, records=300, rate_hz=100.0, seed=5, padding=True)
    result = tyrn("replay", board.port, str(log), *options)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines[0] == f"Replaying {log}: 300 records, 3.0 s of log, {expected_line}"
    assert re.fullmatch(r"Sent 300 of 300 records in [\d.]+ s\.", lines[-1])

    report = board.status()
    expected = {str(ord(kind)): sum(1 for k, _ in written if k == kind) for kind in "ABIM"}
    assert report["mock_frames"] == {"72": 1, **{key: count for key, count in expected.items() if count}}
    assert report["mock_frames_outside_mock_mode"] == 0
    assert report["mock_mode"] is False  # ended once the records were through


@needs_sim
def test_replay_of_a_missing_log_fails_before_touching_the_board(board, tmp_path):
    result = tyrn("replay", board.port, str(tmp_path / "none.log"))
    assert result.returncode == 1
    assert result.stderr == f"tyrn: cannot read log '{tmp_path / 'none.log'}': No such file or directory\n"
    assert board.status()["commands"] == {}


HEADER = logfile.make_header(0, 100.0)
FORCE = "; --force replays it anyway"
PASSWD = b"root:x:0:0:root:/root:/bin/bash\ndaemon:x:1:1:daemon:/usr/sbin:/usr/sbin/nologin\n" * 20
LOG_CASES = {
    # name: (the file's bytes, what the refusal says after "is not a log: ", or None if replayed)
    "empty": (lambda _: b"", "it is empty, fewer than its 286-byte header"),
    "shorter than the header": (lambda _: HEADER[:100], "it has only 100 bytes, fewer than its 286-byte header"),
    "text": (lambda _: PASSWD, "no records in the 1,314 bytes after its 286-byte header" + FORCE),
    "header alone": (lambda _: HEADER, "no records after its 286-byte header" + FORCE),
    "header and end marker": (lambda _: HEADER + bytes(40), "no records after its 286-byte header" + FORCE),
    "no records": (lambda _: HEADER + b"\xff" * 500, "no records in the 500 bytes after its 286-byte header" + FORCE),
    "mostly garbage": (
        lambda tmp: log_bytes(20, tmp, types="A") + b"\xff" * 2000,
        "20 records, but 90% of the 2,220 bytes after the header are neither records nor padding" + FORCE,
    ),
    "one record in garbage": (
        lambda _: HEADER + b"A" + bytes(10) + b"\x01" * 12,
        "1 record, but 52% of the 23 bytes after the header are neither records nor padding" + FORCE,
    ),
    "a log": (lambda tmp: log_bytes(100, tmp, padding=True), None),
    "a log with some garbage": (lambda tmp: log_bytes(100, tmp, types="A") + b"\xff" * 1000, None),
    "garbage after the end marker": (
        lambda tmp: log_bytes(10, tmp, end_marker=True, trailing=3) + b"\xff" * 5000,
        None,
    ),
}


@pytest.mark.parametrize(("make", "refusal"), LOG_CASES.values(), ids=LOG_CASES.keys())
def test_replay_refuses_a_file_that_is_not_a_log_before_it_opens_the_port(tmp_path, make, refusal):
    path = tmp_path / "input.log"
    path.write_bytes(make(tmp_path))
    result = tyrn("replay", MISSING_PORT, str(path))
    assert result.returncode == 1
    if refusal is None:
        assert result.stdout.startswith(f"Replaying {path}: ")
        assert "Serial port" in result.stderr  # went on to open the port
        return
    assert result.stderr == f"tyrn: '{path}' is not a log: {refusal}\n"
    assert result.stdout == ""


@pytest.mark.parametrize("path", ["/dev/zero", "FIFO", "DIRECTORY"])
def test_replay_refuses_what_is_not_a_regular_file_without_reading_it(tmp_path, path):
    if path == "FIFO":
        path = str(tmp_path / "fifo")
        os.mkfifo(path)  # opening it for reading must not wait for a writer
    elif path == "DIRECTORY":
        path = str(tmp_path)
    result = tyrn("replay", MISSING_PORT, path, "--force", timeout=20)
    assert result.returncode == 1
    kind = "a directory" if path == str(tmp_path) else "not a regular file"
    assert result.stderr == f"tyrn: '{path}' is not a log: it is {kind}\n"


@needs_sim
def test_replay_with_force_sends_a_file_that_does_not_look_like_a_log(board, tmp_path):
    path = tmp_path / "odd.log"
    path.write_bytes(log_bytes(20, tmp_path, types="A") + b"\xff" * 2000)
    result = tyrn("replay", board.port, str(path), "--force", "--no-realtime")
    assert result.returncode == 0, result.stderr
    assert result.stderr.startswith(f"Warning: '{path}' does not look like a log (20 records, but 90% ")
    assert result.stdout.splitlines()[-1].startswith("Sent 20 of 20 records")
    assert board.status()["mock_frames"] == {"72": 1, "65": 20}


@needs_sim
def test_a_port_held_by_another_client_is_reported_as_busy(board):
    with tyrn_client.TYRNClient(board.port):
        result = tyrn("info", board.port)
    assert result.returncode == 1
    first, second = result.stderr.splitlines()
    assert first.startswith(f"tyrn: Failed to open serial port '{board.port}': ")
    assert second == f"Another program is using '{board.port}'; close it and try again."


@pytest.mark.parametrize(
    "command",
    [["info"], ["config", "--frequency", "10"], ["stream"], ["calibrate", "--duration", "1"], ["replay", "LOG"]],
    ids=lambda command: command[0],
)
def test_a_missing_port_gives_the_librarys_message_and_the_linux_hint_without_a_traceback(command, tmp_path):
    if command[0] == "replay":
        logfile.write_log(tmp_path / "a.log", records=3)
        command = ["replay", str(tmp_path / "a.log")]
    result = tyrn(command[0], MISSING_PORT, *command[1:])
    assert result.returncode == 1
    assert result.stderr.splitlines()[-2:] == [
        f"tyrn: Serial port '{MISSING_PORT}' not found. Check the port name (e.g. COM8, /dev/ttyACM0).",
        NOT_FOUND_HINT,
    ]
    assert "Traceback" not in result.stderr


@pytest.mark.parametrize(
    ("args", "message"),
    [
        ([], "the following arguments are required: COMMAND"),
        (["info"], "the following arguments are required: PORT"),
        (["info", MISSING_PORT, "--bogus"], "unrecognized arguments: --bogus"),
        (["info", MISSING_PORT, "--timeout", "-1"], "must be greater than 0, got '-1'"),
        (["stream", MISSING_PORT, "--duration", "nan"], "needs a finite number, got 'nan'"),
        (["stream", MISSING_PORT, "--count", "0"], "must be at least 1, got '0'"),
        (["info", MISSING_PORT, "--baud", "4294967296"], "is too large"),
        (["config", MISSING_PORT, "--name", "x" * 33], "is longer than 32 bytes"),
        (["config", MISSING_PORT, "--frequency", "1001"], "must be at most 1000, got '1001'"),
        (["config", MISSING_PORT, "--frequency", "0"], "must be at least 1, got '0'"),
        (["stream", MISSING_PORT, "--fields", "time,bogus"], "unknown field 'bogus'; the fields are time (timestamp_seconds), temp (temperature_celsius)"),
        (["stream", MISSING_PORT, "--fields", ","], "needs at least one field name"),
        (["stream", MISSING_PORT, "--every", "0"], "must be greater than 0, got '0'"),
        (["config", MISSING_PORT, "--protocol", "CAN"], "invalid choice: 'CAN'"),
        (["replay", MISSING_PORT, "a.log", "--speed", "0"], "must be greater than 0, got '0'"),
    ],
)
def test_usage_errors_exit_with_2_and_say_what_is_wrong(args, message):
    result = tyrn(*args)
    assert result.returncode == 2
    assert message in result.stderr and "Traceback" not in result.stderr


def test_config_refuses_a_name_the_board_would_cut_at_a_nul(capsys):
    # A NUL cannot travel in a command line, but main() takes any list.
    with pytest.raises(SystemExit) as exited:
        main(["config", MISSING_PORT, "--name", "rock\0et"])
    assert exited.value.code == 2
    assert "must not contain a NUL character" in capsys.readouterr().err


def test_installed_console_script_runs_main():
    script = Path(sys.executable).parent / "tyrn"
    if not script.exists():
        pytest.skip("the tyrn script is not installed beside this interpreter")
    result = subprocess.run([str(script), "--version"], capture_output=True, text=True, timeout=30)
    assert result.returncode == 0 and result.stdout.strip() == f"tyrn {tyrn_client.__version__}"


# -- the sim command ---------------------------------------------------------------------------


@needs_sim
def test_sim_command_prints_the_port_first_and_passes_other_options_through(tmp_path):
    status = tmp_path / "status.json"
    process = subprocess.Popen(
        [sys.executable, "-m", "tyrn", "sim", "--profile", "tumble", "--status-file", str(status),
         "--name", "passed", "--seed", "3"],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    try:
        ready, _, _ = select.select([process.stdout], [], [], 60)
        assert ready, "no port printed"
        port = process.stdout.readline().strip()
        with tyrn_client.TYRNClient(port) as client:
            config = client.get_device_config(timeout_seconds=2.0)
        assert config is not None and config.name == "passed"
        process.send_signal(signal.SIGINT)  # Ctrl-C ends it cleanly
        out, err = process.communicate(timeout=60)
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
    assert process.returncode == 130, err
    assert "Traceback" not in err and "tyrn-sim ended after" in err
    report = __import__("json").loads(status.read_text())
    assert report["profile"] == "tumble" and report["commands"]["2"] == 1


def children_of(pid: int) -> list[int]:
    """The processes whose parent is pid, from /proc."""
    children = []
    for entry in Path("/proc").iterdir():
        try:
            stat = (entry / "stat").read_text() if entry.name.isdigit() else ""
        except OSError:
            continue  # ended meanwhile
        # The name in parentheses may hold spaces; the parent's pid is the second field after it.
        if stat and int(stat.rpartition(")")[2].split()[1]) == pid:
            children.append(int(entry.name))
    return children


@needs_sim
@pytest.mark.parametrize("stop", [signal.SIGTERM, signal.SIGHUP, signal.SIGINT], ids=lambda stop: stop.name)
def test_sim_command_passes_a_stop_signal_on_to_the_simulator_and_waits_for_it(tmp_path, stop):
    status = tmp_path / "status.json"
    process = subprocess.Popen(
        [sys.executable, "-m", "tyrn", "sim", "--status-file", str(status)],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    simulator = None
    try:
        ready, _, _ = select.select([process.stdout], [], [], 60)
        assert ready, "no port printed"
        assert process.stdout.readline().startswith("/dev/")
        [simulator] = children_of(process.pid)
        process.send_signal(stop)  # to tyrn alone, not to its process group as Ctrl-C would
        out, err = process.communicate(timeout=60)
        assert process.returncode == 128 + stop, err
        assert not Path(f"/proc/{simulator}").exists()  # ended and reaped, not left running
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
        if simulator is not None and Path(f"/proc/{simulator}").exists():
            os.kill(simulator, signal.SIGKILL)
    assert "tyrn-sim ended after" in err and "Traceback" not in err
    assert status.read_text().startswith("{")  # the simulator's own last report: it ended cleanly


@needs_sim
def test_sim_command_with_an_option_the_simulator_refuses_is_a_usage_error():
    result = tyrn("sim", "--bogus")
    assert result.returncode == 2
    assert "unknown option '--bogus'" in result.stderr


# -- ports ---------------------------------------------------------------------------------------


def make_sysfs(root: Path) -> None:
    """A machine with a USB CDC board, a USB serial adapter, one real and two idle UARTs."""

    def link(path: str, target: str) -> None:
        (root / path).parent.mkdir(parents=True, exist_ok=True)
        os.symlink(target, root / path)

    def attributes(path: str, **values: str) -> None:
        (root / path).mkdir(parents=True, exist_ok=True)
        for name, value in values.items():
            (root / path / name).write_text(value + "\n")

    for name in ("ttyACM1", "ttyACM10", "ttyUSB0", "ttyS0", "ttyS1", "ttyS2", "ttyprintk"):
        (root / "dev").mkdir(exist_ok=True)
        (root / "dev" / name).touch()
    for driver in ("usb/drivers/cdc_acm", "usb-serial/drivers/ftdi_sio", "pnp/drivers/serial",
                   "serial-base/drivers/port", "serial-base/drivers/ctrl"):
        (root / "sys/bus" / driver).mkdir(parents=True)

    usb = "sys/devices/pci0000:00/0000:00:14.0/usb1"
    attributes(f"{usb}/1-2", idVendor="0483", idProduct="5740", manufacturer="Maker",
               product="TYRN board", serial="2061377E")
    attributes(f"{usb}/1-2/1-2:1.0")
    link(f"{usb}/1-2/1-2:1.0/driver", "../../../../../../bus/usb/drivers/cdc_acm")
    link("sys/class/tty/ttyACM1/device", f"../../../devices/pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.0")
    link("dev/serial/by-id/usb-Maker_TYRN_board_2061377E-if00", "../../ttyACM1")

    attributes(f"{usb}/1-3", idVendor="0403", idProduct="6001", product="FT232R USB UART")
    attributes(f"{usb}/1-3/1-3:1.0/ttyUSB0")
    link(f"{usb}/1-3/1-3:1.0/ttyUSB0/driver", "../../../../../../../bus/usb-serial/drivers/ftdi_sio")
    link("sys/class/tty/ttyUSB0/device", "../../../devices/pci0000:00/0000:00:14.0/usb1/1-3/1-3:1.0/ttyUSB0")

    # A UART on the kernel's serial core: port and controller devices above the real one.
    attributes("sys/devices/pnp0/00:01/00:01:0/00:01:0.0")
    link("sys/devices/pnp0/00:01/00:01:0/00:01:0.0/driver", "../../../../../bus/serial-base/drivers/port")
    link("sys/devices/pnp0/00:01/00:01:0/driver", "../../../../bus/serial-base/drivers/ctrl")
    link("sys/devices/pnp0/00:01/driver", "../../../bus/pnp/drivers/serial")
    link("sys/class/tty/ttyS0/device", "../../../devices/pnp0/00:01/00:01:0/00:01:0.0")
    attributes("sys/class/tty/ttyS0", type="4")
    # ttyS1 has a device but no UART was found; ttyS2 has nothing in sysfs at all.
    link("sys/class/tty/ttyS1/device", "../../../devices/pnp0/00:01/00:01:0/00:01:0.0")
    attributes("sys/class/tty/ttyS1", type="0")


def test_ports_lists_real_serial_ports_with_what_sysfs_knows(tmp_path):
    make_sysfs(tmp_path)
    result = tyrn("ports", "--root", str(tmp_path))
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == [
        "/dev/ttyACM1: USB 0483:5740, Maker, TYRN board, serial 2061377E, driver cdc_acm",
        "    /dev/serial/by-id/usb-Maker_TYRN_board_2061377E-if00",
        "/dev/ttyACM10: no device information",
        "/dev/ttyS0: driver serial",
        "/dev/ttyUSB0: USB 0403:6001, FT232R USB UART, driver ftdi_sio",
    ]


def test_ports_json_gives_every_fact_under_fixed_keys(tmp_path):
    make_sysfs(tmp_path)
    result = tyrn("ports", "--root", str(tmp_path), "--json")
    assert result.returncode == 0, result.stderr
    unknown = dict.fromkeys(["driver", "vendor_id", "product_id", "manufacturer", "product", "serial_number"])
    assert json.loads(result.stdout) == [
        {"device": "/dev/ttyACM1", "by_id": ["/dev/serial/by-id/usb-Maker_TYRN_board_2061377E-if00"],
         "driver": "cdc_acm", "vendor_id": "0483", "product_id": "5740", "manufacturer": "Maker",
         "product": "TYRN board", "serial_number": "2061377E"},
        {"device": "/dev/ttyACM10", "by_id": [], **unknown},
        {"device": "/dev/ttyS0", "by_id": [], **unknown, "driver": "serial"},
        {"device": "/dev/ttyUSB0", "by_id": [], **unknown, "driver": "ftdi_sio", "vendor_id": "0403",
         "product_id": "6001", "product": "FT232R USB UART"},
    ]


@pytest.mark.parametrize(
    ("text", "devices"),
    [
        ("tyrn BOARD", ["/dev/ttyACM1"]),  # product, ignoring case
        ("0403", ["/dev/ttyUSB0"]),  # vendor id
        ("2061377e", ["/dev/ttyACM1"]),  # serial number
        ("maker", ["/dev/ttyACM1"]),  # maker
        ("by-id/usb-Maker", ["/dev/ttyACM1"]),  # a by-id path
        ("ttyACM1", ["/dev/ttyACM1", "/dev/ttyACM10"]),  # part of the path
        ("/dev/tty", ["/dev/ttyACM1", "/dev/ttyACM10", "/dev/ttyS0", "/dev/ttyUSB0"]),
        ("cdc_acm", []),  # the driver is not matched
        ("nothing", []),
    ],
)
def test_ports_match_filters_on_paths_and_usb_facts(tmp_path, text, devices):
    make_sysfs(tmp_path)
    found = tyrn("ports", "--root", str(tmp_path), "--match", text, "--json")
    assert [port["device"] for port in json.loads(found.stdout)] == devices
    listed = tyrn("ports", "--root", str(tmp_path), "--match", text)
    if devices:
        assert [line.split(":")[0] for line in listed.stdout.splitlines() if line.startswith("/")] == devices
    else:
        assert listed.stdout == f"No serial port matches '{text}'.\n"


def test_ports_on_a_machine_without_any_says_so(tmp_path):
    (tmp_path / "dev").mkdir()
    result = tyrn("ports", "--root", str(tmp_path))
    assert (result.returncode, result.stdout) == (0, "No serial ports found.\n")
    assert tyrn("ports", "--root", str(tmp_path), "--json").stdout == "[]\n"
