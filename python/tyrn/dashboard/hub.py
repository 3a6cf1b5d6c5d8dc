"""Gathers the board's rows on the event loop and hands every page one frame per display frame.

Runs on the event loop, but for `post()`. Rows arrive from the board thread in any rhythm,
into an inbox that `tick()` empties, so the board thread never wakes the loop. `tick()`
turns what arrived since the last frame into one frame, encodes it once and offers it to
every page. Ticks are at least `FRAME_SECONDS` apart, so no page gets more than 60 updates
a second; while nothing arrives a frame still goes out every `IDLE_FRAME_SECONDS`, so the
pages see the silence grow.

With `flight_events`, the rows also go to `flight_events`, whose live analysis runs at the
start of a tick at most twice a second and shares what it finds as the state's `flight` part.

The plotted series (at the resolution of each window, see `telemetry`) of the last
`BACKLOG_SECONDS` of board time are kept as the text they were sent in, so a page that
opens late (or again) starts with the recent past. That past goes out in pieces of at most
about `BACKLOG_PIECE_BYTES`, made once for every page that opens before the next frame: a
page that does not read holds one piece in its connection's buffer, not a copy of the whole
past.
"""

from __future__ import annotations

import asyncio
import json
import math
import time
from collections import deque
from collections.abc import Callable, Sequence
from typing import Any

from .. import fieldcheck
from .flight_events import FlightEvents
from .link_health import LinkHealth
from .pages import Page
from .sphere import READINGS_PER_FRAME, MagSphere
from .telemetry import MAGNETIC, TIME, WINDOWS, Row, Thinning, attitude, finite, layout

FRAME_SECONDS = 1 / 60
IDLE_FRAME_SECONDS = 0.25
BACKLOG_SECONDS = 30.0
BACKLOG_FRAMES = int(BACKLOG_SECONDS / FRAME_SECONDS)  # bounds it whatever the board's clock does
BACKLOG_PIECE_BYTES = 64 * 1024


def encode(message: object) -> str:
    # The values were made finite on the way in; a NaN left over is a fault, not a gap.
    return json.dumps(message, separators=(",", ":"), allow_nan=False)


class Hub:
    def __init__(self, clock: Callable[[], float] = time.monotonic, flight_events: bool = False) -> None:
        self._clock = clock
        self.health = LinkHealth(clock)
        self.sphere = MagSphere()
        self._thinning = Thinning()
        self.pages: set[Page] = set()
        self._rows: list[Row] = []
        self._inbox: deque[Sequence[Row]] = deque()  # filled by post() on any thread
        self._state: dict[str, Any] = {}
        self._state_version = 0
        self._state_text = "{}"
        self._seq = 0
        self._last_frame = -math.inf
        self._backlog: deque[tuple[float, str]] = deque(maxlen=BACKLOG_FRAMES)  # (board time, series)
        self._pieces: tuple[int, list[str]] = (-1, [])  # (frame number, backlog messages) last made
        self.flight = FlightEvents(lambda report: self.set_state(flight=report)) if flight_events else None

    # -- what comes in -------------------------------------------------------------------

    def post(self, rows: Sequence[Row]) -> None:
        """Takes rows on any thread; the next tick feeds them in (a deque's append and
        popleft are atomic, with or without the global interpreter lock)."""
        self._inbox.append(rows)

    def feed(self, rows: Sequence[Row]) -> None:
        """Takes the rows of packets that arrived together."""
        self._rows.extend(rows)
        self.health.feed([row[TIME] for row in rows])
        if self.flight is not None:
            self.flight.feed(rows)

    def set_state(self, **parts: Any) -> None:
        """Replaces parts of the shared state (each a JSON value); pages get it with their next frame."""
        self._state.update(parts)
        self._state_version += 1
        self._state_text = encode(self._state)

    def state(self) -> tuple[int, str]:
        return self._state_version, self._state_text

    # -- what goes out -------------------------------------------------------------------

    def hello(self) -> str:
        """The first message of a page: how to draw, and the state so far."""
        return encode(
            {
                "type": "hello",
                "plots": layout(),
                "windows": WINDOWS,
                "regions": {"bands": fieldcheck.BANDS, "sectors": fieldcheck.SECTORS},
                "frame_seconds": FRAME_SECONDS,
            }
        )

    def backlog(self) -> list[str]:
        """The recent past for a page that just opened: backlog messages, oldest first."""
        if self._pieces[0] != self._seq:
            pieces: list[str] = []
            piece: list[str] = []
            size = 0
            for _, text in self._backlog:
                if piece and size + len(text) > BACKLOG_PIECE_BYTES:
                    pieces.append(_backlog_message(piece))
                    piece, size = [], 0
                piece.append(text)
                size += len(text) + 1
            if piece:
                pieces.append(_backlog_message(piece))
            self._pieces = (self._seq, pieces)
        return self._pieces[1]

    def tick(self) -> None:
        """Sends a frame to every page if rows arrived, or if the pages have waited long enough."""
        while self._inbox:
            self.feed(self._inbox.popleft())
        now = self._clock()
        if self.flight is not None:
            self.flight.tick(now)  # before the frame, which then carries what it found
        rows, self._rows = self._rows, []
        if not rows and now - self._last_frame < IDLE_FRAME_SECONDS:
            return
        self._last_frame = now
        self._seq += 1
        frame: dict[str, Any] = {"type": "frame", "seq": self._seq, "health": self.health.report()}
        series = ""
        if rows:
            newest = rows[-1][TIME]
            if self._backlog and not newest >= self._backlog[-1][0]:
                self._backlog.clear()  # the board's clock started again: its past is another flight
            levels = self._thinning.feed(rows)
            if any(levels):
                series = encode(levels)
                self._keep(newest, series)
            frame["attitude"] = attitude(rows[-1])
            frame["mag"] = self._sample_field(rows)
        if self.sphere.changed:
            self.sphere.changed = False
            frame["coverage"] = {"share": self.sphere.coverage(), "regions": self.sphere.covered()}
        text = encode(frame)
        if series:  # encoded once, for the backlog and for every page
            text = text[:-1] + ',"series":' + series + "}"
        for page in self.pages:
            page.offer(text)

    def _keep(self, newest: float, series: str) -> None:
        self._backlog.append((newest, series))
        while self._backlog[0][0] < newest - BACKLOG_SECONDS:
            self._backlog.popleft()

    def _sample_field(self, rows: Sequence[Row]) -> list[list[float | None]]:
        picked = [rows[i * len(rows) // READINGS_PER_FRAME] for i in range(min(len(rows), READINGS_PER_FRAME))]
        readings = []
        for row in picked:
            vector = (row[MAGNETIC[0]], row[MAGNETIC[1]], row[MAGNETIC[2]])
            self.sphere.add(vector)
            readings.append([finite(value, 3) for value in vector])
        return readings

    async def run(self) -> None:
        """Ticks until cancelled."""
        while True:
            self.tick()
            await asyncio.sleep(FRAME_SECONDS)


def _backlog_message(series: list[str]) -> str:
    return '{"type":"backlog","series":[' + ",".join(series) + "]}"
