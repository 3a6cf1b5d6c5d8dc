"""The one way a long-running command stops: SIGINT, SIGTERM and SIGHUP are noted, never
raised, so the command decides where it stops and first undoes what it started on the
board (mock mode, a calibration, a recording).

    with StopSignals() as signals:
        for batch in batches(client, sleep=signals.wait_for):   # wakes at once on a signal
            ...
            if signals.received is not None:
                break
    return exit_status(signals.received)                         # 128 + N, 130 for Ctrl-C

Inside the block the handlers only note the signal: the interpreter's C handler writes its
number to a pipe (`signal.set_wakeup_fd`) and the Python handler does nothing else. Nothing is
raised at an arbitrary point, so no write is cut in half and no library call is abandoned
half-way, whether or not the library lets Python handlers run while it waits: a handler that
runs inside a library wait returns without an exception, and the wait goes on to its own
bound. The loops wait between their polls in `wait_for`, which returns as soon as a signal
arrives, and look at `received` after every exchange with the board.

SIGCHLD is noted too and wakes `wait` and an event loop's reader, so a command watching a
child process hears of its end at once. The read end of the pipe (`fileno()`) serves an
asyncio loop's `add_reader`; the loop's own signal handling is not used.

A signal this process was started with ignored (SIGHUP under nohup, SIGINT in a background
job) stays ignored. On SIGHUP, standard output and error that are a terminal that hung up are
pointed at /dev/null, so the command's last lines (and its live display) cannot fail and turn
a clean stop into a failure.
"""

from __future__ import annotations

import errno
import os
import select
import signal
import termios
import time
from collections.abc import Callable
from types import FrameType, TracebackType
from typing import Any

STOP_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)

_Handler = Callable[[int, FrameType | None], Any] | int | signal.Handlers | None


def exit_status(stop: signal.Signals) -> int:
    """The shell's status for a process ended by `stop`: 128 + its number (130 for Ctrl-C)."""
    return 128 + int(stop)


def signal_name(stop: signal.Signals) -> str:
    """What the user calls it: Ctrl-C for SIGINT, else the signal's name."""
    return "Ctrl-C" if stop == signal.SIGINT else stop.name


def _note(signal_number: int, frame: FrameType | None) -> None:
    # The interpreter's own C handler has already written the number to the wake-up pipe.
    if signal_number == signal.SIGHUP:
        _silence_hung_up_terminal()


def _silence_hung_up_terminal() -> None:
    for fd in (1, 2):
        try:
            termios.tcgetattr(fd)
        except termios.error as error:
            # A terminal that hung up fails every call with EIO; anything else (a pipe, a file)
            # is no terminal and keeps its output.
            if error.args and error.args[0] == errno.EIO:
                nowhere = os.open(os.devnull, os.O_WRONLY)
                os.dup2(nowhere, fd)
                os.close(nowhere)


class StopSignals:
    """Notes stop signals and child exits in a pipe while the block runs; see the module."""

    def __init__(self) -> None:
        self._read_fd = -1
        self._write_fd = -1
        self._previous_wakeup_fd = -1
        self._previous: dict[signal.Signals, _Handler] = {}
        self.received: signal.Signals | None = None
        """The first stop signal seen; it stays, so every later look sees the command stopping."""

    def __enter__(self) -> StopSignals:
        self._read_fd, self._write_fd = os.pipe2(os.O_NONBLOCK | os.O_CLOEXEC)
        self._previous_wakeup_fd = signal.set_wakeup_fd(self._write_fd, warn_on_full_buffer=False)
        for number in STOP_SIGNALS:
            if signal.getsignal(number) is not signal.SIG_IGN:
                self._previous[number] = signal.signal(number, _note)
        self._previous[signal.SIGCHLD] = signal.signal(signal.SIGCHLD, _note)
        return self

    def __exit__(
        self,
        exc_type: type[BaseException] | None,
        exc_value: BaseException | None,
        traceback: TracebackType | None,
    ) -> None:
        # One that came after the last look still counts: the command is ending either way.
        self.take()
        for number, handler in self._previous.items():
            signal.signal(number, handler)
        self._previous.clear()
        signal.set_wakeup_fd(self._previous_wakeup_fd)
        os.close(self._read_fd)
        os.close(self._write_fd)

    def fileno(self) -> int:
        """The pipe's read end, readable when a signal arrived: for an event loop's add_reader."""
        return self._read_fd

    def take(self) -> signal.Signals | None:
        """Empties the pipe without waiting; returns `received`."""
        while True:
            try:
                arrived = os.read(self._read_fd, 256)
            except BlockingIOError:
                return self.received
            for number in arrived:
                if self.received is None and number in STOP_SIGNALS:
                    self.received = signal.Signals(number)

    def wait_for(self, seconds: float) -> signal.Signals | None:
        """Waits up to `seconds` for a stop signal and returns it, or None when none came.

        One that arrived before (during a blocking call, say) is returned at once.
        """
        deadline = time.monotonic() + seconds
        while self.take() is None:
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            select.select([self._read_fd], [], [], left)
        return self.received

    def wait(self, done: Callable[[], bool]) -> signal.Signals | None:
        """Blocks until a stop signal arrives (returns it) or done() is true (returns None).

        done() is called first and after every signal, so it may poll a child process.
        """
        while self.take() is None:
            if done():
                return None
            select.select([self._read_fd], [], [])
        return self.received
