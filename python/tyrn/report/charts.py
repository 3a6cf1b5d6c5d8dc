"""The charts' data, thinned so that a long recording still makes a small page: each series
keeps, of every bucket of samples, its lowest and its highest, so no peak is lost."""

from __future__ import annotations

from collections.abc import Mapping
from typing import Any

import numpy as np

from ..flight import FlightAnalysis
from ..fields import STANDARD_GRAVITY
from ..flight.series import ACCELERATION, ALTITUDE, TIME, VELOCITY, Array, clock_runs
from .simulation import Simulation
from .welch import welch

BUCKETS = 1500  # per series: at most twice as many points
SIGNIFICANT = 6  # digits kept of each value
MAGNETIC = ("magnetic_field_x_microteslas", "magnetic_field_y_microteslas", "magnetic_field_z_microteslas")

Points = list[list[float | None]]  # [times, values]


def thinned(time: Array, values: Array, buckets: int = BUCKETS) -> Points:
    """`values` against `time`, at most 2 * `buckets` + 2 points: the first, the last, and
    the lowest and highest of each bucket, in time order; non-finite values as None (a break in the line)."""
    count = len(time)
    if count > 2 * buckets:
        edges = np.linspace(0, count, buckets + 1).astype(np.int64)
        kept = [0, count - 1]  # the chart spans the whole recording
        for low, high in zip(edges[:-1], edges[1:]):
            part = values[low:high]
            if not np.isfinite(part).any():
                kept.append(low)
                continue
            a, b = low + int(np.nanargmin(part)), low + int(np.nanargmax(part))
            kept.extend((a, b) if a <= b else (b, a))
        index = np.unique(np.asarray(kept, dtype=np.int64))
        time, values = time[index], values[index]
    return [_rounded(time), _rounded(values)]


def _rounded(values: Array) -> list[float | None]:
    return [float(f"{value:.{SIGNIFICANT}g}") if np.isfinite(value) else None for value in values.tolist()]


def _interval_ms(time: Array, board: Array) -> tuple[Array, Array]:
    """The board's interval before each packet; none across a restart of its clock."""
    steps = np.diff(board)
    return time[1:], np.where(steps >= 0, steps * 1000.0, np.nan)


def continued(time: Array, period: float) -> tuple[Array, list[float]]:
    """The board's time running on across restarts of its clock, each run after the first
    moved to start one period after the one before ended, so the charts never run
    backwards; and the shift of each run."""
    finite = np.isfinite(time)
    runs = clock_runs(time[finite])
    if len(runs) <= 2:
        return time, [0.0]
    board = time[finite]
    shifts = [0.0]
    for end, start in zip(runs[1:-1], runs[1:-1]):
        shifts.append(float(board[end - 1]) + shifts[-1] + period - float(board[start]))
    moved = board + np.repeat(shifts, np.diff(runs))
    result = np.full_like(time, np.nan)
    result[finite] = moved
    return result, shifts


def charts(columns: Mapping[str, Any], analysis: FlightAnalysis, simulation: Simulation | None, shift: float | None) -> dict[str, Any]:
    """The page's chart data: time series (the simulation's shifted onto the board's clock
    by `shift`), each flight's boost and coast spectra, and the flights' phases and events."""
    board = np.asarray(columns[TIME], dtype=np.float64)
    time, shifts = continued(board, analysis.link.period_seconds)
    acceleration = (np.asarray(columns[ACCELERATION], dtype=np.float64) - 1.0) * STANDARD_GRAVITY
    field = np.sqrt(sum(np.asarray(columns[name], dtype=np.float64) ** 2 for name in MAGNETIC))
    series: dict[str, Points] = {
        "altitude": thinned(time, np.asarray(columns[ALTITUDE], dtype=np.float64)),
        "velocity": thinned(time, np.asarray(columns[VELOCITY], dtype=np.float64)),
        "acceleration": thinned(time, acceleration),
        "magnetic": thinned(time, field),
        "interval": thinned(*_interval_ms(time, board)),
    }
    runs = analysis.clock_runs or (0,) * len(analysis.flights)
    if simulation is not None and shift is not None:
        # Onto the first flight with a liftoff, in its run of the clock.
        first = next(run for flight, run in zip(analysis.flights, runs) if flight.liftoff is not None)
        moved = simulation.time + shift + shifts[first]
        series["sim_altitude"] = thinned(moved, simulation.altitude)
        if "velocity" in simulation.columns:
            series["sim_velocity"] = thinned(moved, simulation.velocity)
        if simulation.acceleration is not None:
            series["sim_acceleration"] = thinned(moved, simulation.acceleration)
    spectra = []
    for number, (flight, run) in enumerate(zip(analysis.flights, runs), 1):
        for phase in flight.phases:
            if phase.name not in ("boost", "coast"):
                continue
            inside = (time >= phase.start_seconds + shifts[run]) & (time < phase.end_seconds + shifts[run])
            found = welch(acceleration[inside], analysis.link.period_seconds)
            if found is not None:
                spectra.append(
                    {
                        "label": f"flight {number} {phase.name}",
                        "points": [_rounded(found.frequency_hz[1:]), _rounded(found.density[1:])],
                    }
                )
    return {
        "series": series,
        "spectra": spectra,
        "flight_shifts": [shifts[run] for run in runs],
        "restarts": len(shifts) - 1,
    }
