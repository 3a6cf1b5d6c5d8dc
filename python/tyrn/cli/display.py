"""The commands' live displays: a table that refreshes in place and a progress bar.

On a terminal they are drawn by rich and redrawn at most every REFRESH_SECONDS; when the
output is a pipe or a file they write plain lines instead, so logs stay readable. The
commands decide what to show; this module only decides how.
"""

from __future__ import annotations

import time
from collections.abc import Callable, Sequence
from types import TracebackType
from typing import IO

from rich.console import Console, Group
from rich.live import Live
from rich.progress import BarColumn, Progress, TaskID, TextColumn
from rich.table import Table
from rich.text import Text

REFRESH_SECONDS = 0.1  # ten redraws a second: smooth to the eye, cheap for the terminal
BAR_WIDTH = 30
MAX_TABLE_ROWS = 20
# Lines the live table needs besides its rows: the heading, the status line and a spare one
# so the cursor never scrolls the table.
TABLE_FRAME_LINES = 3

Clock = Callable[[], float]


def is_terminal(stream: IO[str]) -> bool:
    """Whether the stream is a terminal that can be redrawn in place."""
    try:
        return stream.isatty()
    except (AttributeError, ValueError):  # no isatty, or closed
        return False


def make_console(stream: IO[str]) -> Console:
    """A rich console on the stream that prints text as given (no colouring of numbers)."""
    return Console(file=stream, highlight=False)


class Throttle:
    """Says yes on its first call and then at most once every `seconds`."""

    def __init__(self, seconds: float, clock: Clock = time.monotonic) -> None:
        self.seconds = seconds
        self.clock = clock
        self._last: float | None = None

    def __call__(self) -> bool:
        now = self.clock()
        if self._last is not None and now - self._last < self.seconds:
            return False
        self._last = now
        return True


class ProgressDisplay:
    """A bar filling up to `total_seconds`, with a text beside it.

    On a terminal the bar is redrawn in place and left on screen at the end; elsewhere the
    text is written as a plain line at most every `plain_seconds` (never when None).
    """

    def __init__(
        self,
        out: IO[str],
        total_seconds: float | None,
        *,
        plain_seconds: float | None,
        clock: Clock = time.monotonic,
    ) -> None:
        self.out = out
        self.total = total_seconds if total_seconds else None  # None: no end known
        self.terminal = is_terminal(out)
        self._redraw = Throttle(REFRESH_SECONDS, clock)
        self._plain = Throttle(plain_seconds, clock) if plain_seconds is not None else None
        self._progress: Progress | None = None
        self._task: TaskID | None = None

    def __enter__(self) -> ProgressDisplay:
        if self.terminal:
            self._progress = Progress(
                BarColumn(bar_width=BAR_WIDTH),
                TextColumn("{task.fields[text]}"),
                console=make_console(self.out),
                auto_refresh=False,
            )
            self._task = self._progress.add_task("", total=self.total, text="")
            self._progress.start()
        return self

    def update(self, done_seconds: float, text: str, *, force: bool = False) -> None:
        if self._progress is not None and self._task is not None:
            if self._redraw() or force:
                self._progress.update(self._task, completed=done_seconds, text=text)
                self._progress.refresh()
        elif self._plain is not None and (self._plain() or force):
            self.out.write(text + "\n")
            self.out.flush()

    def __exit__(
        self,
        exc_type: type[BaseException] | None,
        exc_value: BaseException | None,
        traceback: TracebackType | None,
    ) -> None:
        if self._progress is not None:
            self._progress.stop()


class LiveTable:
    """The latest rows of a table, redrawn in place, with a status line beneath.

    Every column is right-aligned in its width and the columns are one space apart, as in
    the plain lines of `plain_row`, so both forms are equally wide.
    """

    def __init__(
        self,
        out: IO[str],
        headings: Sequence[str],
        widths: Sequence[int],
        *,
        clock: Clock = time.monotonic,
    ) -> None:
        self.headings = list(headings)
        self.widths = list(widths)
        self.console = make_console(out)
        self._redraw = Throttle(REFRESH_SECONDS, clock)
        self._live: Live | None = None

    @property
    def max_rows(self) -> int:
        """As many rows as the terminal shows beside the heading and status, at most MAX_TABLE_ROWS."""
        return max(1, min(MAX_TABLE_ROWS, self.console.height - TABLE_FRAME_LINES))

    def render(self, rows: Sequence[Sequence[str]], status: str) -> Group:
        table = Table(box=None, show_edge=False, pad_edge=False, padding=(0, 0, 0, 1))
        for heading, width in zip(self.headings, self.widths):
            table.add_column(heading, justify="right", min_width=width, no_wrap=True, header_style="bold")
        for row in rows[-self.max_rows :]:
            table.add_row(*row)
        return Group(table, Text(status, style="dim"))

    def __enter__(self) -> LiveTable:
        self._live = Live(console=self.console, auto_refresh=False, vertical_overflow="visible")
        self._live.start()
        return self

    def show(self, rows: Sequence[Sequence[str]], status: str, *, force: bool = False) -> None:
        if self._live is not None and (self._redraw() or force):
            self._live.update(self.render(rows, status), refresh=True)

    def __exit__(
        self,
        exc_type: type[BaseException] | None,
        exc_value: BaseException | None,
        traceback: TracebackType | None,
    ) -> None:
        if self._live is not None:
            self._live.stop()


def plain_row(cells: Sequence[str], widths: Sequence[int]) -> str:
    """One line of the table: each cell right-aligned in its width, one space apart."""
    return " ".join(cell.rjust(width) for cell, width in zip(cells, widths))
