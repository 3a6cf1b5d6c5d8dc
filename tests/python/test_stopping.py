"""How long-running commands end when they do not finish their work: a stop signal (SIGINT,
SIGTERM, SIGHUP) undoes what the command started on the board and exits with 128 + N; a
board that goes away is named in one line with status 1; a simulator that dies under
`tyrn sim`, `tyrn dashboard --sim` or `tyrn bridge --sim` is reaped and named, with status 1.

Each command is stopped once it shows it is at work (a line it prints, the board's own
report of mock mode), never after a guessed sleep.
"""

from __future__ import annotations

import os
import pty
import re
import select
import signal
import subprocess
import sys
from collections.abc import Callable
from dataclasses import dataclass
from pathlib import Path

import pytest

from conftest import eventually, needs_sim
from test_cli import children_of
from test_cli_calibrate import KEPT_MATRIX, KEPT_OFFSETS, magnetometer, write_kept_calibration
from tyrn import logfile
from tyrn.signals import StopSignals
from tyrn.sim import Simulator

STOPS = [signal.SIGINT, signal.SIGTERM, signal.SIGHUP]
NAMES = {signal.SIGINT: "Ctrl-C", signal.SIGTERM: "SIGTERM", signal.SIGHUP: "SIGHUP"}


# -- the mechanism, in this process --------------------------------------------------------------


@pytest.mark.parametrize("stop", STOPS, ids=lambda stop: stop.name)
def test_a_stop_signal_is_noted_without_interrupting_and_the_handlers_come_back(stop):
    before = signal.getsignal(stop)
    with StopSignals() as signals:
        # As a handler run inside a library wait would: the code around it goes on.
        signal.raise_signal(stop)
        went_on = True
        assert signals.wait_for(60) == stop  # at once: it came before the wait
        signal.raise_signal(signal.SIGINT if stop != signal.SIGINT else signal.SIGTERM)
        assert signals.wait_for(0) == stop  # the first one stays
    assert went_on and signals.received == stop
    assert signal.getsignal(stop) is before


def test_a_signal_ignored_at_start_stays_ignored():
    previous = signal.signal(signal.SIGHUP, signal.SIG_IGN)
    try:
        with StopSignals() as signals:
            signal.raise_signal(signal.SIGHUP)
            assert signals.wait_for(0) is None
        assert signal.getsignal(signal.SIGHUP) is signal.SIG_IGN
    finally:
        signal.signal(signal.SIGHUP, previous)


def test_a_childs_end_wakes_the_wait_for_it():
    with StopSignals() as signals:
        child = subprocess.Popen([sys.executable, "-c", "pass"])
        assert signals.wait(lambda: child.poll() is not None) is None
    assert child.returncode == 0


# -- the commands, against the simulated board ----------------------------------------------------


def read_until(process: subprocess.Popen[str], ready: Callable[[list[str]], bool]) -> list[str]:
    """The lines the process printed until `ready(lines)` holds; fails if it ends first."""
    assert process.stdout is not None
    lines: list[str] = []
    while not ready(lines):
        shown, _, _ = select.select([process.stdout], [], [], 60)
        assert shown, f"nothing new within 60 s: {lines}"
        line = process.stdout.readline()
        assert line, f"ended early: {lines}, {process.stderr.read() if process.stderr else ''}"
        lines.append(line.rstrip("\n"))
    return lines


def read_terminal_until(master: int, ready: Callable[[list[str]], bool]) -> list[str]:
    """What the process wrote to its terminal, as lines without the display's escapes."""
    text = ""
    while not ready(lines := re.sub(r"\x1b\[[0-9;?]*[A-Za-z]", "", text).replace("\r", "\n").split("\n")):
        shown, _, _ = select.select([master], [], [], 60)
        assert shown, f"nothing new within 60 s: {text!r}"
        text += os.read(master, 65536).decode(errors="replace")
    return lines


def tyrn_process(*args: object, terminal: int | None = None) -> subprocess.Popen[str]:
    """The command in a process of its own, printing to pipes or to the `terminal` given."""
    where = subprocess.PIPE if terminal is None else terminal
    return subprocess.Popen(
        [sys.executable, "-m", "tyrn", *map(str, args)],
        stdin=terminal,
        stdout=where,
        stderr=where,
        text=True,
        start_new_session=terminal is not None,
    )


def in_mock_mode(sim: Simulator) -> bool:
    return bool(sim.status()["mock_mode"])


@dataclass
class Run:
    """A command at work against `sim`, and what it left: its output and the board's report."""

    sim: Simulator
    tmp: Path
    out: list[str]
    err: str
    status: int
    report: dict


@dataclass
class Command:
    profile: str
    args: Callable[[str, Path], list[object]]
    ready: Callable[[list[str]], bool]
    in_mock_mode: bool = False  # also wait for the board to say it is in mock mode
    kept_calibration: bool = False

    def run(
        self, tmp: Path, end: Callable[[subprocess.Popen[str], Simulator], None], terminal: bool = False
    ) -> Run:
        """Runs the command until it is at work, then `end`s it; on a terminal of its own if
        asked, which is closed (hung up) before `end`."""
        with Simulator(profile=self.profile) as sim:
            if self.kept_calibration:
                write_kept_calibration(sim.port)
            master, slave = pty.openpty() if terminal else (-1, None)
            process = tyrn_process(*self.args(sim.port, tmp), terminal=slave)
            if slave is not None:
                os.close(slave)
            try:
                lines = read_terminal_until(master, self.ready) if terminal else read_until(process, self.ready)
                if self.in_mock_mode:
                    assert eventually(lambda: in_mock_mode(sim), timeout=60)
                if terminal:
                    os.close(master)
                end(process, sim)
                rest, err = process.communicate(timeout=60)
                rest, err = rest or "", err or ""
            finally:
                if process.poll() is None:
                    process.kill()
                    process.wait()
            report = sim.status() if sim.running() else {}
        return Run(sim, tmp, lines + rest.splitlines(), err, process.returncode, report)


def long_log(tmp: Path) -> Path:
    log = tmp / "long.log"
    if not log.exists():
        logfile.write_log(log, records=6000, rate_hz=100.0, seed=5, padding=True)  # a minute of it
    return log


def recording_is_complete(run: Run) -> None:
    from tyrn.recording import read_recording

    recording = read_recording(run.tmp / "r.mcap")
    assert recording.complete and recording.damage is None and recording.packets > 0


def calibration_kept(run: Run) -> None:
    assert magnetometer(run.report) == (KEPT_OFFSETS, KEPT_MATRIX)


def mock_mode_cancelled(run: Run) -> None:
    assert run.report["mock_mode"] is False and run.report["commands"]["255"] >= 1


COMMANDS = {
    "stream": Command("rest", lambda port, tmp: ["stream", port], lambda lines: len(lines) >= 2),
    "record": Command(
        "rest",
        lambda port, tmp: ["record", port, "-o", tmp / "r.mcap"],
        lambda lines: any(line.startswith("Recording ") for line in lines),
    ),
    "replay": Command(
        "rest",
        lambda port, tmp: ["replay", port, long_log(tmp)],
        lambda lines: any(line.startswith("Replaying ") for line in lines),
        in_mock_mode=True,
    ),
    "record --replay": Command(
        "rest",
        lambda port, tmp: ["record", port, "-o", tmp / "r.mcap", "--replay", long_log(tmp)],
        lambda lines: any(line.startswith("Recording ") for line in lines),
        in_mock_mode=True,
    ),
    "calibrate": Command(
        "tumble",
        lambda port, tmp: ["calibrate", port, "--duration", "60"],
        lambda lines: any(" s left, " in line for line in lines),
        kept_calibration=True,
    ),
}

# What the board holds after the command stopped, and the line that says it stopped.
AFTER_A_STOP: dict[str, tuple[list[Callable[[Run], None]], str]] = {
    "stream": ([], "Stopped by {}."),
    "record": ([recording_is_complete], "Stopped by {}."),
    "replay": ([mock_mode_cancelled], "Stopped by {} before the end of the log."),
    "record --replay": ([recording_is_complete, mock_mode_cancelled], "Stopped by {}."),
    "calibrate": ([calibration_kept], "Stopped by {}."),
}


@needs_sim
@pytest.mark.parametrize("stop", STOPS, ids=lambda stop: stop.name)
@pytest.mark.parametrize("command", list(COMMANDS))
def test_a_stop_signal_undoes_what_the_command_started_and_exits_with_128_plus_its_number(
    command, stop, tmp_path
):
    if command.startswith("record"):
        pytest.importorskip("mcap", reason="the record extra (mcap) is not installed")
    # To the command alone, not to its process group as Ctrl-C would: the board stays up.
    run = COMMANDS[command].run(tmp_path, lambda process, sim: process.send_signal(stop))
    assert run.status == 128 + stop, run.err
    assert "Traceback" not in run.err
    checks, line = AFTER_A_STOP[command]
    assert line.format(NAMES[stop]) in run.out
    for check in checks:
        check(run)


@needs_sim
@pytest.mark.parametrize("command", ["stream", "record", "replay", "calibrate"])
def test_a_hang_up_of_the_commands_terminal_still_undoes_its_work_and_exits_with_129(command, tmp_path):
    if command == "record":
        pytest.importorskip("mcap", reason="the record extra (mcap) is not installed")
    # The live displays write to a terminal that hung up: that must not turn the stop into a failure.
    run = COMMANDS[command].run(tmp_path, lambda process, sim: process.send_signal(signal.SIGHUP), terminal=True)
    assert run.status == 129
    for check in AFTER_A_STOP[command][0]:
        check(run)


@needs_sim
@pytest.mark.parametrize("command", ["stream", "record", "replay"])
def test_a_board_that_goes_away_is_named_in_one_line_with_status_1(command, tmp_path):
    if command == "record":
        pytest.importorskip("mcap", reason="the record extra (mcap) is not installed")
    ports: list[str] = []

    def unplug(process: subprocess.Popen[str], sim: Simulator) -> None:
        ports.append(sim.port)
        sim.stop()  # the simulator closes its terminal as it ends

    run = COMMANDS[command].run(tmp_path, unplug)
    assert run.status == 1, run.err
    where = "" if command == "record" else f" on {ports[0]}"
    [line] = run.err.splitlines()
    assert line.startswith(f"tyrn: lost the board{where}: "), line
    if command == "record":
        recording_is_complete(run)


# -- a simulator that dies ------------------------------------------------------------------------


def with_simulator_child(args: list[str], act: Callable[[subprocess.Popen[str], int], None]) -> tuple[int, str, int]:
    """Runs tyrn with a simulator child until it shows its first line (the port, or the page's
    address), then act(process, child's pid); returns the exit status, standard error and the pid."""
    process = tyrn_process(*args)
    try:
        read_until(process, lambda lines: len(lines) >= 1)
        [simulator] = children_of(process.pid)
        act(process, simulator)
        out, err = process.communicate(timeout=60)
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
    return process.returncode, err, simulator


# The module each server command needs, and why a test of it is skipped without it.
SERVERS = {
    "dashboard": ("aiohttp", "the dashboard extra is not installed"),
    "bridge": ("foxglove", "the bridge extra is not installed"),
}


@needs_sim
@pytest.mark.parametrize(
    ("args", "ending"),
    [
        (["sim"], "the simulated board is gone"),
        (["dashboard", "--sim", "--http-port", "0"], "the dashboard stopped"),
        (["bridge", "--sim", "--ws-port", "0"], "the bridge stopped"),
    ],
    ids=["sim", "dashboard", "bridge"],
)
def test_a_simulator_that_dies_is_reaped_and_named_with_status_1(args, ending):
    if args[0] in SERVERS:
        pytest.importorskip(SERVERS[args[0]][0], reason=SERVERS[args[0]][1])
    status, err, _ = with_simulator_child(args, lambda process, child: os.kill(child, signal.SIGKILL))
    assert status == 1, err
    assert err.splitlines()[-1] == f"tyrn: tyrn-sim was killed by SIGKILL; {ending}"
    assert "Traceback" not in err


@needs_sim
@pytest.mark.parametrize("stop", STOPS, ids=lambda stop: stop.name)
@pytest.mark.parametrize(
    "args", [["dashboard", "--sim", "--http-port", "0"], ["bridge", "--sim", "--ws-port", "0"]], ids=["dashboard", "bridge"]
)
def test_a_server_with_its_simulator_ends_on_a_stop_signal_with_128_plus_its_number(args, stop):
    pytest.importorskip(SERVERS[args[0]][0], reason=SERVERS[args[0]][1])
    status, err, simulator = with_simulator_child(args, lambda process, child: process.send_signal(stop))
    assert status == 128 + stop, err
    assert "Traceback" not in err and "tyrn: " not in err  # stopped cleanly, no failure
    assert not Path(f"/proc/{simulator}").exists()
