"""The charts' data, thinned so that a long recording still makes a small page: each series
keeps, of every bucket of samples, its lowest and its highest, so no peak is lost."""

from __future__ import annotations

from collections.abc import Mapping
from typing import Any

import numpy as np

from ..flight import FlightAnalysis
from ..flight.series import ACCELERATION, ALTITUDE, STANDARD_GRAVITY, TIME, VELOCITY, Array
from .simulation import Simulation
from .spectrum import welch

BUCKETS = 1500  # per series: at most twice as many points
SIGNIFICANT = 6  # digits kept of each value
MAGNETIC = ("magnetic_field_x_microteslas", "magnetic_field_y_microteslas", "magnetic_field_z_microteslas")

Points = list[list[float | None]]  # [times, values]


def thinned(time: Array, values: Array, buckets: int = BUCKETS) -> Points:
    """`values` against `time`, at most 2 * `buckets` points, their lowest and highest in
    each bucket in time order; non-finite values as None (a break in the line)."""
    count = len(time)
    if count > 2 * buckets:
        edges = np.linspace(0, count, buckets + 1).astype(np.int64)
        kept = []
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


def _interval_ms(time: Array) -> tuple[Array, Array]:
    steps = np.diff(time)
    return time[1:], steps * 1000.0


def charts(columns: Mapping[str, Any], analysis: FlightAnalysis, simulation: Simulation | None, shift: float | None) -> dict[str, Any]:
    """The page's chart data: time series (the simulation's shifted onto the board's clock
    by `shift`), each flight's boost and coast spectra, and the flights' phases and events."""
    time = np.asarray(columns[TIME], dtype=np.float64)
    acceleration = (np.asarray(columns[ACCELERATION], dtype=np.float64) - 1.0) * STANDARD_GRAVITY
    field = np.sqrt(sum(np.asarray(columns[name], dtype=np.float64) ** 2 for name in MAGNETIC))
    series: dict[str, Points] = {
        "altitude": thinned(time, np.asarray(columns[ALTITUDE], dtype=np.float64)),
        "velocity": thinned(time, np.asarray(columns[VELOCITY], dtype=np.float64)),
        "acceleration": thinned(time, acceleration),
        "magnetic": thinned(time, field),
        "interval": thinned(*_interval_ms(time)),
    }
    if simulation is not None and shift is not None:
        moved = simulation.time + shift
        series["sim_altitude"] = thinned(moved, simulation.altitude)
        series["sim_velocity"] = thinned(moved, simulation.velocity)
        series["sim_acceleration"] = thinned(moved, simulation.acceleration)
    spectra = []
    for number, flight in enumerate(analysis.flights, 1):
        for phase in flight.phases:
            if phase.name not in ("boost", "coast"):
                continue
            inside = (time >= phase.start_seconds) & (time < phase.end_seconds)
            found = welch(acceleration[inside], analysis.link.period_seconds)
            if found is not None:
                spectra.append(
                    {
                        "label": f"flight {number} {phase.name}",
                        "points": [_rounded(found.frequency_hz[1:]), _rounded(found.density[1:])],
                    }
                )
    return {"series": series, "spectra": spectra}
