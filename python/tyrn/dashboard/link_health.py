"""How well the link carries the board's telemetry: rate, gaps in the board's clock, silence.

A gap is a step between consecutive board timestamps longer than 1.5 sending periods. The
period is the board's configured rate when known, else the median of the recent steps. A
step backwards means the board's clock restarted (a reboot) and is counted apart.
"""

from __future__ import annotations

import math
import statistics
from collections import deque
from collections.abc import Callable, Sequence
from typing import Any

GAP_FACTOR = 1.5
RATE_WINDOW_SECONDS = 1.0
RECENT_STEPS = 64


class LinkHealth:
    """Fed every packet's board timestamp as it arrives; `report()` says how the link does."""

    def __init__(self, clock: Callable[[], float]) -> None:
        self._clock = clock
        self.frequency: float | None = None  # the board's configured rate, once known
        self.packets = 0
        self.gaps = 0
        self.missing = 0  # packets the gaps stand for
        self.longest_gap = 0.0  # seconds of board time
        self.restarts = 0
        self._last_stamp: float | None = None
        self._last_arrival: float | None = None
        self._arrivals: deque[tuple[float, int]] = deque()
        self._steps: deque[float] = deque(maxlen=RECENT_STEPS)

    def feed(self, stamps: Sequence[float]) -> None:
        """Takes the board timestamps of the packets that arrived together, in order."""
        if not stamps:
            return
        now = self._clock()
        self.packets += len(stamps)
        self._last_arrival = now
        self._arrivals.append((now, len(stamps)))
        period = self._period()
        for stamp in stamps:
            self._step(stamp, period)

    def _step(self, stamp: float, period: float | None) -> None:
        if not math.isfinite(stamp):
            return  # places nothing; the next good stamp is measured from the last one
        last, self._last_stamp = self._last_stamp, stamp
        if last is None:
            return
        step = stamp - last
        if step <= 0:
            self.restarts += step < 0  # an equal stamp is a repeat, not a restart
            return
        self._steps.append(step)
        if period is not None and step > GAP_FACTOR * period:
            self.gaps += 1
            self.missing += max(1, round(step / period) - 1)
            self.longest_gap = max(self.longest_gap, step)

    def _period(self) -> float | None:
        if self.frequency:
            return 1.0 / self.frequency
        if len(self._steps) < 8:
            return None
        return statistics.median(self._steps)

    def rate(self) -> float:
        """Packets per second that arrived over the last second."""
        now = self._clock()
        while self._arrivals and self._arrivals[0][0] <= now - RATE_WINDOW_SECONDS:
            self._arrivals.popleft()
        return sum(count for _, count in self._arrivals) / RATE_WINDOW_SECONDS

    def silence(self) -> float | None:
        """Seconds since the last packet arrived (None before the first)."""
        return None if self._last_arrival is None else self._clock() - self._last_arrival

    def report(self) -> dict[str, Any]:
        silence = self.silence()
        return {
            "rate": round(self.rate(), 1),
            "packets": self.packets,
            "gaps": self.gaps,
            "missing": self.missing,
            "longest_gap": round(self.longest_gap, 4),
            "restarts": self.restarts,
            "silence": None if silence is None else round(silence, 3),
        }
