"""The one-line progress of `tyrn record`: packets, rate, file size and time so far, drawn by
the commands' shared progress display (a bar up to --duration on a terminal, a plain line
every PLAIN_SECONDS elsewhere, so a log of a long recording shows it is alive).
"""

from __future__ import annotations

import time
from collections.abc import Callable
from types import TracebackType
from typing import IO

from .display import ProgressDisplay

PLAIN_SECONDS = 10.0
# The rate is taken over the last few seconds, so it follows changes of the board's rate
# and leaves out what queued up before the recording started.
RATE_WINDOW_SECONDS = 2.0


def progress_line(packets: int, rate: float, size: int, elapsed: float) -> str:
    minutes, seconds = divmod(int(elapsed), 60)
    hours, minutes = divmod(minutes, 60)
    return f"{packets:,} packets  {rate:,.0f}/s  {size / 1e6:,.2f} MB  {hours:d}:{minutes:02d}:{seconds:02d}"


class RecordingProgress:
    """Shows progress_line() on `out`; `size` says how many bytes the file has so far."""

    def __init__(
        self,
        out: IO[str],
        size: Callable[[], int],
        total_seconds: float | None,
        clock: Callable[[], float] = time.monotonic,
    ) -> None:
        self.size = size
        self.display = ProgressDisplay(out, total_seconds, plain_seconds=PLAIN_SECONDS, clock=clock)
        self._window: tuple[float, int] | None = None  # (elapsed, packets) where the rate window starts
        self._rate = 0.0

    def __enter__(self) -> RecordingProgress:
        self.display.__enter__()
        return self

    def update(self, packets: int, elapsed: float, *, force: bool = False) -> None:
        """Notes the count so far and redraws when it is time (always when `force` on a
        terminal; elsewhere the command's summary line follows instead)."""
        self._note_rate(packets, elapsed)
        if force and not self.display.terminal:
            return
        self.display.update(elapsed, progress_line(packets, self._rate, self.size(), elapsed), force=force)

    def _note_rate(self, packets: int, elapsed: float) -> None:
        if self._window is None:
            self._window = (elapsed, packets)
            return
        started, counted = self._window
        span = elapsed - started
        if span >= RATE_WINDOW_SECONDS or (self._rate == 0.0 and span > 0.5):
            self._rate = (packets - counted) / span
            if span >= RATE_WINDOW_SECONDS:
                self._window = (elapsed, packets)

    def __exit__(
        self,
        exc_type: type[BaseException] | None,
        exc_value: BaseException | None,
        traceback: TracebackType | None,
    ) -> None:
        self.display.__exit__(exc_type, exc_value, traceback)
