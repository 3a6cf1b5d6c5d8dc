"""What a flight analysis finds: each flight's events, phases, figures and link health.

Times are the board's (its `timestamp_seconds`), so they line up with every plot of the
recording; an event is None where the recording does not hold it (it began after it, or
ended before it).
"""

from __future__ import annotations

from dataclasses import dataclass

PHASES = ("pad", "boost", "coast", "descent", "landed")
EVENTS = ("liftoff", "burnout", "apogee", "deployment", "landing")


@dataclass(frozen=True)
class Phase:
    name: str  # one of PHASES
    start_seconds: float
    end_seconds: float


@dataclass(frozen=True)
class Peak:
    value: float
    time_seconds: float


@dataclass(frozen=True)
class LinkHealth:
    """The packets between two board times, judged by the board's own timestamps and rate."""

    packets: int
    period_seconds: float  # the usual interval between packets
    gaps: int  # intervals longer than one and a half periods
    longest_gap_seconds: float  # the longest interval (one period when there is no gap)
    missing_packets: int  # the packets the gaps should have held


@dataclass(frozen=True)
class Figures:
    apogee_meters: float | None  # the board's altitude
    apogee_pressure_meters: float | None  # from pressure, in the standard atmosphere
    max_velocity: Peak | None  # m/s, vertical
    max_acceleration: Peak | None  # m/s^2, vertical, gravity excluded
    max_mach: Peak | None
    max_ascent_tilt_degrees: float | None
    descent_rate_meters_per_s: float | None  # under the canopy, positive
    flight_seconds: float | None  # liftoff to landing


@dataclass(frozen=True)
class Flight:
    liftoff: float | None
    burnout: float | None
    apogee: float | None
    deployment: float | None
    landing: float | None
    phases: tuple[Phase, ...]
    figures: Figures
    link: LinkHealth  # over the flight as far as the recording holds it

    @property
    def events(self) -> tuple[tuple[str, float], ...]:
        """The events found, in EVENTS order, as (name, board seconds)."""
        found = ((name, getattr(self, name)) for name in EVENTS)
        return tuple((name, time) for name, time in found if time is not None)
