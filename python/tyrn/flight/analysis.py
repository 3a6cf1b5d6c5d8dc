"""A recording's flights: their events, phases, figures and the link's health."""

from __future__ import annotations

from collections.abc import Mapping
from dataclasses import dataclass
from typing import Any

import numpy as np

from .detect import MIN_HEIGHT_METERS, MOVING_SPEED, Events, Motion, events, motions
from .link import combined, link_health
from .model import PHASES, Figures, Flight, LinkHealth, Peak, Phase
from .series import Array, Series, series

APOGEE_SEARCH_SECONDS = 1.0
NO_FLIGHT = (
    f"no flight: the board never climbed or fell faster than {MOVING_SPEED:g} m/s "
    f"over {MIN_HEIGHT_METERS:g} m"
)


@dataclass(frozen=True)
class FlightAnalysis:
    flights: tuple[Flight, ...]
    link: LinkHealth  # over the whole recording (a restart of the board's clock is no gap)
    note: str  # how many flights, or why there is none
    # Of each flight, which run of the board's clock holds it: 0 unless the board restarted
    # (its clock started over) before it, so times of different runs can be told apart.
    clock_runs: tuple[int, ...] = ()


def analyse(columns: Mapping[str, Any]) -> FlightAnalysis:
    """Finds the flights in telemetry columns (a loaded recording, or arrays by field name).

    Raises ValueError naming a missing column.
    """
    stretches = series(columns)
    found = [
        (run, _flight(data, motion)) for run, data in enumerate(stretches) if len(data) >= 2 for motion in motions(data)
    ]
    flights = tuple(flight for _, flight in found)
    count = len(flights)
    note = f"{count} flight{'s' if count != 1 else ''}" if count else NO_FLIGHT
    link = combined([link_health(data.time, data.period) for data in stretches])
    return FlightAnalysis(flights, link, note, tuple(run for run, _ in found))


def _flight(data: Series, motion: Motion) -> Flight:
    found = events(data, motion)
    t = data.time
    # The next flight's bounds start where this one's end, so their phases meet.
    low_time, high_time = float(t[motion.low]), float(t[min(motion.high, len(t) - 1)])
    first = int(np.searchsorted(t, found.liftoff)) if found.liftoff is not None else motion.low
    last = int(np.searchsorted(t, found.landing)) if found.landing is not None else motion.high
    return Flight(
        liftoff=found.liftoff,
        burnout=found.burnout,
        apogee=found.apogee,
        deployment=found.deployment,
        landing=found.landing,
        phases=_phases(found, low_time, high_time),
        figures=_figures(data, found, first, max(last, first + 1)),
        link=link_health(t[first:last], data.period),
    )


def _phases(found: Events, low: float, high: float) -> tuple[Phase, ...]:
    """The phases between the flight's bounds. An event the recording does not hold lies
    before its first event or after its last, or (not found between two that were) gives
    its phase no time."""
    marks: list[float | None] = [found.liftoff, found.burnout, found.apogee, found.landing]
    seen = [i for i, mark in enumerate(marks) if mark is not None]
    if not seen:
        return ()
    filled: list[float] = []
    for i, mark in enumerate(marks):
        if mark is not None:
            filled.append(mark)
        elif i < seen[0]:
            filled.append(low)
        elif i > seen[-1]:
            filled.append(high)
        else:
            filled.append(next(m for m in marks[i:] if m is not None))
    bounds = [low, *filled, high]
    return tuple(
        Phase(name, bounds[i], bounds[i + 1]) for i, name in enumerate(PHASES) if bounds[i + 1] > bounds[i]
    )


def _peak(t: Array, values: Array, first: int, last: int) -> Peak | None:
    if last <= first:
        return None
    at = first + int(np.argmax(values[first:last]))
    return Peak(float(values[at]), float(t[at]))


def _figures(data: Series, found: Events, first: int, last: int) -> Figures:
    t = data.time
    apogee_meters = apogee_pressure = None
    if found.apogee_index is not None:
        reach = data.samples(APOGEE_SEARCH_SECONDS)
        near = slice(max(found.apogee_index - reach, 0), found.apogee_index + reach)
        apogee_meters = float(data.altitude[near].max())
        apogee_pressure = float(data.pressure_altitude[near].max())
    climb_end = found.apogee_index if found.apogee_index is not None else last
    tilt = _peak(t, data.tilt, first, climb_end)
    flight_seconds = None
    if found.liftoff is not None and found.landing is not None:
        flight_seconds = found.landing - found.liftoff
    return Figures(
        apogee_meters=apogee_meters,
        apogee_pressure_meters=apogee_pressure,
        max_velocity=_peak(t, data.velocity, first, last),
        max_acceleration=_peak(t, data.acceleration, first, last),
        max_mach=_peak(t, data.mach, first, last),
        max_ascent_tilt_degrees=tilt.value if tilt is not None else None,
        descent_rate_meters_per_s=found.descent_rate,
        flight_seconds=flight_seconds,
    )
