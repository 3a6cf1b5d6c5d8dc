"""Starts the simulated board `tyrn-sim` and talks to it from Python.

The simulator plays a TYRN board on a pseudo-terminal. It prints the terminal's path as the
first line of its standard output, writes a JSON status report to its status file whenever
it receives SIGUSR1 and once more when it ends, and exits cleanly on SIGTERM, SIGINT or SIGHUP.

    from tyrn.sim import Simulator

    with Simulator(profile="tumble") as sim:
        client = tyrn_client.TYRNClient(sim.port)
        ...
        report = sim.status()        # a fresh report from the running simulator
    final = sim.final_status         # the report it wrote when it ended

`notes` holds what the simulator said before its port (the flight profile's timeline), and
`ended_because()` why a simulator that is no longer running ended (its exit status, or the
signal that killed it); `running()` reaps one that ended, so none is left a zombie.

`find_sim()` locates the executable: the TYRN_SIM environment variable, else `tyrn-sim`
beside the running interpreter (where `pip install` puts it), else on PATH.
"""

from __future__ import annotations

import json
import os
import select
import shutil
import signal
import subprocess
import sys
import sysconfig
import tempfile
import time
from collections.abc import Sequence
from pathlib import Path
from types import TracebackType
from typing import IO, Any

SIM_NAME = "tyrn-sim"
PROFILES = ("rest", "tumble", "flight", "faces")


class SimulatorError(RuntimeError):
    """The simulator could not be found, did not start, or did not report."""


def find_sim() -> str:
    """The path of the tyrn-sim executable.

    Looks at the TYRN_SIM environment variable, then beside the running interpreter and in
    its environment's scripts directory, then on PATH. Raises SimulatorError when none has it.
    """
    named = os.environ.get("TYRN_SIM")
    if named:
        if os.path.isfile(named) and os.access(named, os.X_OK):
            return named
        raise SimulatorError(f"TYRN_SIM names '{named}', which is not an executable file")
    places = [Path(sys.executable).parent, Path(sysconfig.get_path("scripts"))]
    for place in places:
        candidate = place / SIM_NAME
        if candidate.is_file() and os.access(candidate, os.X_OK):
            return str(candidate)
    on_path = shutil.which(SIM_NAME)
    if on_path:
        return on_path
    raise SimulatorError(
        f"cannot find {SIM_NAME}: set TYRN_SIM to its path, install the package with pip "
        f"(which puts {SIM_NAME} beside the interpreter), or add it to PATH"
    )


def _file_identity(path: Path) -> tuple[int, int] | None:
    # The simulator replaces the report by renaming a new file over it, so a fresh report
    # always has a different inode from the one it replaced.
    try:
        info = path.stat()
    except FileNotFoundError:
        return None
    return info.st_ino, info.st_mtime_ns


class Simulator:
    """A running tyrn-sim process; use it as a context manager or call start() and stop().

    Arguments:
        profile: simulated motion, "rest", "tumble", "flight" or "faces" (still on a face;
            `next_face` turns it onto the next).
        frequency: telemetry rate in Hz.
        status_file: where the simulator writes its JSON reports; a temporary file (removed
            on stop) when None.
        extra_args: further command-line options for tyrn-sim, such as ("--garbage",).
        executable: the tyrn-sim to run; find_sim() when None.
        start_timeout: seconds to wait for the terminal's path.
    """

    def __init__(
        self,
        *,
        profile: str = "rest",
        frequency: int = 100,
        status_file: str | os.PathLike[str] | None = None,
        extra_args: Sequence[str] = (),
        executable: str | None = None,
        start_timeout: float = 5.0,
    ) -> None:
        self.profile = profile
        self.frequency = frequency
        self.extra_args = tuple(extra_args)
        self.executable = executable
        self.start_timeout = start_timeout
        self._own_dir: tempfile.TemporaryDirectory[str] | None = None
        self._status_path = Path(status_file) if status_file is not None else None
        self._process: subprocess.Popen[bytes] | None = None
        self._stderr: IO[bytes] | None = None
        self._port: str | None = None
        self.final_status: dict[str, Any] | None = None
        self.returncode: int | None = None
        self.notes: list[str] = []  # what the simulator said before its port: the flight's timeline

    # -- lifecycle -------------------------------------------------------------------------

    def command_line(self) -> list[str]:
        """The argv the simulator is started with (the executable is looked up if unset)."""
        executable = self.executable or find_sim()
        return [
            executable,
            "--profile",
            self.profile,
            "--frequency",
            str(self.frequency),
            "--status-file",
            str(self.status_path),
            *self.extra_args,
        ]

    def start(self) -> Simulator:
        """Starts the simulator and waits until it has printed its port."""
        if self._process is not None:
            raise SimulatorError("the simulator was already started")
        if self.executable is None:
            self.executable = find_sim()
        if self._status_path is None:
            self._own_dir = tempfile.TemporaryDirectory(prefix="tyrn-sim-")
            self._status_path = Path(self._own_dir.name) / "status.json"
        argv = self.command_line()
        # Standard error goes to a file: a pipe nobody reads could fill and stall the simulator.
        self._stderr = tempfile.TemporaryFile()
        try:
            self._process = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=self._stderr)
        except OSError as error:
            self._cleanup()
            raise SimulatorError(f"cannot run {argv[0]}: {error.strerror or error}") from None
        try:
            self._port = self._read_port()
            self.notes = self.stderr_text().splitlines()
        except BaseException:
            self._kill()
            self.returncode = self._process.returncode
            self._cleanup()
            raise
        return self

    def _read_port(self) -> str:
        assert self._process is not None and self._process.stdout is not None
        fd = self._process.stdout.fileno()
        deadline = time.monotonic() + self.start_timeout
        line = b""
        while b"\n" not in line:
            left = deadline - time.monotonic()
            if left <= 0:
                raise SimulatorError(f"{SIM_NAME} printed no port within {self.start_timeout:g} s")
            ready, _, _ = select.select([fd], [], [], left)
            if not ready:
                continue
            chunk = os.read(fd, 4096)
            if not chunk:
                self._process.wait(timeout=5)
                raise SimulatorError(
                    f"{SIM_NAME} exited with status {self._process.returncode} before printing "
                    f"its port: {self.stderr_text().strip() or '(no message)'}"
                )
            line += chunk
        return line.split(b"\n", 1)[0].decode().strip()

    def stop(self, timeout: float = 5.0, stop_signal: signal.Signals = signal.SIGTERM) -> dict[str, Any]:
        """Ends the simulator, waits for it and returns its final status report.

        stop_signal is SIGTERM, SIGINT or SIGHUP, all of which end it cleanly; one that does
        not end it within `timeout` seconds is followed by SIGKILL and a SimulatorError.
        """
        if self._process is None:
            raise SimulatorError("the simulator was not started")
        try:
            if self._process.poll() is None:
                self._process.send_signal(stop_signal)
                try:
                    self._process.wait(timeout=timeout)
                except subprocess.TimeoutExpired:
                    self._kill()
                    raise SimulatorError(f"{SIM_NAME} did not end within {timeout:g} s") from None
            return self._collect_final_status()
        finally:
            self._cleanup()

    def wait(self, timeout: float | None = None) -> dict[str, Any]:
        """Waits until the simulator ends by itself (e.g. --duration) and returns its final report.

        A time-out (subprocess.TimeoutExpired) or an interrupt leaves the simulator running.
        """
        if self._process is None:
            raise SimulatorError("the simulator was not started")
        self._process.wait(timeout=timeout)
        try:
            return self._collect_final_status()
        finally:
            self._cleanup()

    def _collect_final_status(self) -> dict[str, Any]:
        assert self._process is not None
        self.returncode = self._process.returncode
        if self.final_status is None:
            self.final_status = self._read_report()
        return self.final_status

    def ended_because(self) -> str | None:
        """Why the simulator ended, None while it runs: its exit status or the signal that
        killed it, and the last line it wrote to standard error. Reaps an ended process."""
        if self._process is None or self._process.poll() is None:
            return None
        code = self._process.returncode
        if code < 0:
            try:
                name = signal.Signals(-code).name
            except ValueError:
                name = f"signal {-code}"
            text = f"{SIM_NAME} was killed by {name}"
        else:
            text = f"{SIM_NAME} exited with status {code}"
        said = self.stderr_text().strip().splitlines()[len(self.notes) :]
        return f"{text}: {said[-1]}" if said else text

    def _kill(self) -> None:
        if self._process is not None and self._process.poll() is None:
            self._process.kill()
            self._process.wait()

    def _cleanup(self) -> None:
        if self._process is not None and self._process.stdout is not None:
            self._process.stdout.close()
        if self._own_dir is not None:
            self._own_dir.cleanup()
            self._own_dir = None

    def __enter__(self) -> Simulator:
        return self.start()

    def __exit__(
        self,
        exc_type: type[BaseException] | None,
        exc_value: BaseException | None,
        traceback: TracebackType | None,
    ) -> None:
        if self._process is None:
            return
        if self._process.poll() is None or self.final_status is None:
            try:
                self.stop()
            except SimulatorError:
                if exc_type is None:
                    raise
        self._cleanup()

    # -- queries ---------------------------------------------------------------------------

    @property
    def port(self) -> str:
        """The pseudo-terminal path that clients open."""
        if self._port is None:
            raise SimulatorError("the simulator was not started")
        return self._port

    @property
    def status_path(self) -> Path:
        """Where the simulator writes its reports (known once started, or when given)."""
        if self._status_path is None:
            raise SimulatorError("the status file is chosen when the simulator starts")
        return self._status_path

    @property
    def pid(self) -> int:
        if self._process is None:
            raise SimulatorError("the simulator was not started")
        return self._process.pid

    def next_face(self) -> None:
        """Turns the board of the faces profile onto its next face (its status report names
        the face it lies on)."""
        if self._process is None:
            raise SimulatorError("the simulator was not started")
        self._process.send_signal(signal.SIGUSR2)

    def running(self) -> bool:
        return self._process is not None and self._process.poll() is None

    def status(self, timeout: float = 2.0) -> dict[str, Any]:
        """A status report: a fresh one from a running simulator, else its final report.

        A running simulator is sent SIGUSR1, and the report is read once the file has been
        rewritten. Raises SimulatorError if no new report appears within `timeout` seconds.
        """
        if self._process is None:
            raise SimulatorError("the simulator was not started")
        if self._process.poll() is not None:
            return self._collect_final_status()
        before = _file_identity(self.status_path)
        self._process.send_signal(signal.SIGUSR1)
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            now = _file_identity(self.status_path)
            if now is not None and now != before:
                return self._read_report()
            if self._process.poll() is not None:
                return self._collect_final_status()
            time.sleep(0.005)
        raise SimulatorError(f"{SIM_NAME} wrote no status report within {timeout:g} s")

    def _read_report(self) -> dict[str, Any]:
        try:
            text = self.status_path.read_text()
        except FileNotFoundError:
            why = self.ended_because() or self.stderr_text().strip() or "(no message)"
            raise SimulatorError(f"{SIM_NAME} left no status report: {why}") from None
        report = json.loads(text)
        if not isinstance(report, dict):
            raise SimulatorError(f"{SIM_NAME} wrote a status report that is not a JSON object")
        return report

    def stderr_text(self) -> str:
        """What the simulator wrote to its standard error so far."""
        if self._stderr is None:
            return ""
        self._stderr.seek(0)
        return self._stderr.read().decode(errors="replace")
