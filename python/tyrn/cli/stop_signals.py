"""The signals that ask a foreground command to stop, caught so it can end cleanly: pass them
on to a child, or put back what it changed on the board.

Inside `with StopSignals() as signals:` SIGINT, SIGTERM and SIGHUP no longer interrupt or
kill this process; they are noted, with SIGCHLD, and `signals.wait(done)` returns the first
stop signal, or None once `done()` is true (checked whenever a child ends);
`signals.wait_for(seconds)` returns the first stop signal within that time, or None. Nothing raises
at an arbitrary point, so a signal that arrives while a child is being started is kept until
the command is ready to pass it on, and none can leave the child running behind us.

A signal this process was started with ignored (SIGHUP under nohup, SIGINT in a background
job) stays ignored.
"""

from __future__ import annotations

import os
import select
import signal
import time
from collections.abc import Callable
from types import FrameType, TracebackType
from typing import Any

STOP_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)

_Handler = Callable[[int, FrameType | None], Any] | int | signal.Handlers | None


def _note(signal_number: int, frame: FrameType | None) -> None:
    # The interpreter's own C handler has already written the number to the wake-up pipe.
    pass


class StopSignals:
    """Notes stop signals and child exits in a pipe while the block runs; see the module."""

    def __init__(self) -> None:
        self._read_fd = -1
        self._write_fd = -1
        self._previous_wakeup_fd = -1
        self._previous: dict[signal.Signals, _Handler] = {}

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
        for number, handler in self._previous.items():
            signal.signal(number, handler)
        self._previous.clear()
        signal.set_wakeup_fd(self._previous_wakeup_fd)
        os.close(self._read_fd)
        os.close(self._write_fd)

    def wait_for(self, seconds: float) -> signal.Signals | None:
        """Waits up to `seconds` for a stop signal and returns it, or None when none came.

        One that arrived since the last look (during a blocking call, say) is returned at once.
        """
        deadline = time.monotonic() + seconds
        while True:
            left = max(0.0, deadline - time.monotonic())
            ready, _, _ = select.select([self._read_fd], [], [], left)
            if ready:
                stop = self._take_stop()
                if stop is not None:
                    return stop
            if time.monotonic() >= deadline:
                return None

    def _take_stop(self) -> signal.Signals | None:
        try:
            arrived = os.read(self._read_fd, 256)
        except BlockingIOError:
            return None
        for number in arrived:
            if number in STOP_SIGNALS:
                return signal.Signals(number)
        return None

    def wait(self, done: Callable[[], bool]) -> signal.Signals | None:
        """Blocks until a stop signal arrives (returns it) or done() is true (returns None).

        done() is called first and after every signal, so it may poll a child process.
        """
        while not done():
            select.select([self._read_fd], [], [])
            stop = self._take_stop()
            if stop is not None:
                return stop
        return None
