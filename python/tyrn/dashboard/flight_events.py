"""The flight's events, found on the server as the telemetry streams and shared with every page.

The hub feeds every row in; at most every `UPDATE_SECONDS` (of the hub's clock) the rows
that came go to a `tyrn.flight.LiveFlight`, whose analysis of the recent window costs far
more than a frame. What it confirms goes out as the shared state's `flight` part:

    {"phase": "coast", "events": [{"name": "liftoff", "time": 2.01}, ...], "note": null}

The times are the board's, as on the plots. Without numpy there is nothing to find: the
part says so in its note, once.
"""

from __future__ import annotations

import math
from collections.abc import Callable, Sequence
from typing import Any

from .telemetry import FIELDS, Row

UPDATE_SECONDS = 0.5


class FlightEvents:
    def __init__(self, publish: Callable[[dict[str, Any]], None]) -> None:
        self._publish = publish
        self._last = -math.inf
        try:
            from ..flight import LiveFlight
        except ImportError as missing:
            self._live = None
            publish({"phase": None, "events": [], "note": str(missing)})
            return
        self._live = LiveFlight(FIELDS)
        publish(self.report())

    def feed(self, rows: Sequence[Row]) -> None:
        if self._live is not None:
            self._live.feed(rows)

    def tick(self, now: float) -> None:
        """Analyses what came, if the last analysis is old enough; publishes any change."""
        if self._live is None or now - self._last < UPDATE_SECONDS:
            return
        self._last = now
        if self._live.update():
            self._publish(self.report())

    def report(self) -> dict[str, Any]:
        live = self._live
        if live is None:
            return {"phase": None, "events": [], "note": None}
        events = [{"name": event.name, "time": round(event.time_seconds, 3)} for event in live.events]
        return {"phase": live.phase, "events": events, "note": None}
