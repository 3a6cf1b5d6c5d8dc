"""The one-line progress of `tyrn record`: packets, rate, file size and time so far.

On a terminal the line is redrawn in place by rich a few times a second; elsewhere a plain
line is written every PLAIN_SECONDS, so a log of a long recording shows it is alive.
"""

from __future__ import annotations

import time
from collections.abc import Callable
from types import TracebackType
from typing import IO, Any

REDRAW_SECONDS = 0.25
PLAIN_SECONDS = 10.0
# The rate is taken over the last few seconds, so it follows changes of the board's rate.
RATE_WINDOW_SECONDS = 2.0


def progress_line(packets: int, rate: float, size: int, elapsed: float) -> str:
    minutes, seconds = divmod(int(elapsed), 60)
    hours, minutes = divmod(minutes, 60)
    return f"{packets:,} packets  {rate:,.0f}/s  {size / 1e6:,.2f} MB  {hours:d}:{minutes:02d}:{seconds:02d}"


class RecordingProgress:
    """Shows progress_line() on `out`; `size` says how many bytes the file has so far."""

    def __init__(self, out: IO[str], size: Callable[[], int], clock: Callable[[], float] = time.monotonic) -> None:
        self.out = out
        self.size = size
        self.clock = clock
        self.terminal = _is_terminal(out)
        self._live: Any = None
        self._last_shown: float | None = None
        self._window: tuple[float, int] | None = None  # (elapsed, packets) where the rate window starts
        self._rate = 0.0

    def __enter__(self) -> RecordingProgress:
        if self.terminal:
            from rich.console import Console
            from rich.live import Live

            self._live = Live(console=Console(file=self.out, highlight=False), auto_refresh=False, transient=False)
            self._live.start()
        return self

    def update(self, packets: int, elapsed: float, *, force: bool = False) -> None:
        """Notes the count so far and redraws when it is time (always when `force`)."""
        self._note_rate(packets, elapsed)
        now = self.clock()
        if self._last_shown is None:
            self._last_shown = now  # the first line comes after one interval
        interval = REDRAW_SECONDS if self.terminal else PLAIN_SECONDS
        if not force and now - self._last_shown < interval:
            return
        self._last_shown = now
        line = progress_line(packets, self._rate, self.size(), elapsed)
        if self._live is not None:
            from rich.text import Text

            self._live.update(Text(line), refresh=True)
        elif not force:  # the command's summary follows the last plain line
            self.out.write(line + "\n")
            self.out.flush()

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
        if self._live is not None:
            self._live.stop()


def _is_terminal(stream: IO[str]) -> bool:
    try:
        return stream.isatty()
    except (AttributeError, ValueError):
        return False
