"""A flight's events as its telemetry streams in, found by the same analysis as a recording's.

    live = LiveFlight(names)           # the names of a row's items, in order
    live.feed(rows)                    # as packets arrive
    if live.update():                  # now and then, say twice a second
        live.phase, live.events        # the phase now, and the events confirmed so far

`update()` analyses the last `WINDOW_SECONDS` of board time (`WINDOW_PACKETS` at most) with
`analyse`, so a live event is the one a recording of the same telemetry shows. An event is
confirmed once later telemetry can no longer move it: `SETTLE_SECONDS` behind the newest
packet (the centred averages and a landing's stillness have then seen all they need), a
liftoff once the boost's peak is known (its burnout found), and a deployment taken from the
apogee (a canopy from the top) only once the descent is over. A confirmed event is kept when
the window has moved past it, and told once. A board whose clock starts again starts a new
story: its events are forgotten.
"""

from __future__ import annotations

from collections.abc import Sequence
from dataclasses import dataclass

import numpy as np

from .analysis import FlightAnalysis, analyse
from .model import EVENTS, PHASES, Flight
from .series import NEEDED, TIME

WINDOW_SECONDS = 60.0  # longer than a small rocket's flight, so the whole of one is analysed
WINDOW_PACKETS = 120_000  # a fast board's window is shorter, so an update stays cheap
SETTLE_SECONDS = 1.5
SAME_EVENT_SECONDS = 2.0  # one event found again, once the window starts elsewhere


@dataclass(frozen=True)
class LiveEvent:
    name: str  # one of EVENTS
    time_seconds: float  # on the board's clock


# The phase after each event.
_PHASE_AFTER = dict(zip(EVENTS, ("boost", "coast", "descent", "descent", "landed")))


class LiveFlight:
    def __init__(self, names: Sequence[str], window_seconds: float = WINDOW_SECONDS) -> None:
        """`names` name the items of the rows fed, in order; they must hold those the
        analysis reads. Raises ValueError naming one missing."""
        missing = [name for name in NEEDED if name not in names]
        if missing:
            raise ValueError(f"the rows have no item '{missing[0]}'")
        self._picks = [list(names).index(name) for name in NEEDED]
        self._window = window_seconds
        self._rows: list[Sequence[float]] = []
        self._kept = np.empty((0, len(NEEDED)))
        self.events: list[LiveEvent] = []
        self.phase = PHASES[0]

    def feed(self, rows: Sequence[Sequence[float]]) -> None:
        self._rows.extend(rows)

    def update(self) -> bool:
        """Analyses the window with what came since the last update; whether the phase or
        the events changed."""
        if not self._rows:
            return False
        fresh = np.asarray(self._rows, dtype=np.float64)[:, self._picks]
        self._rows = []
        data = np.concatenate((self._kept, fresh))
        t = data[:, NEEDED.index(TIME)]
        timed = np.isfinite(t)  # a packet without a time has no place in the window
        data, t = data[timed], t[timed]
        before = (self.phase, list(self.events))
        back = np.flatnonzero(np.diff(t) < 0)
        if len(back):
            data, t = data[back[-1] + 1 :], t[back[-1] + 1 :]
            self.events = []
        if not len(t):
            self._kept = data
            return before != (self.phase, self.events)
        newest = float(t[-1])
        self._kept = data[t >= newest - self._window][-WINDOW_PACKETS:]
        analysis = analyse({name: self._kept[:, i] for i, name in enumerate(NEEDED)})
        for flight in analysis.flights:
            for name, time in flight.events:
                if _settled(flight, name, time, newest) and not self._known(name, time):
                    self.events.append(LiveEvent(name, time))
        self.events.sort(key=lambda event: (event.time_seconds, EVENTS.index(event.name)))
        self.phase = self._phase_now(analysis)
        return before != (self.phase, self.events)

    def _known(self, name: str, time: float) -> bool:
        return any(e.name == name and abs(e.time_seconds - time) < SAME_EVENT_SECONDS for e in self.events)

    def _phase_now(self, analysis: FlightAnalysis) -> str:
        if analysis.flights and analysis.flights[-1].phases:
            return analysis.flights[-1].phases[-1].name
        # The flight left the window (or none was seen): the last event says where it stands.
        return _PHASE_AFTER[self.events[-1].name] if self.events else PHASES[0]


def _settled(flight: Flight, name: str, time: float, newest: float) -> bool:
    if time > newest - SETTLE_SECONDS:
        return False
    if name == "liftoff":
        return flight.burnout is not None
    if name == "deployment" and flight.deployment == flight.apogee:
        return flight.landing is not None
    return True
