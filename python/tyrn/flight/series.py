"""The columns a detection reads, as float64 on the board's clock, smoothed against noise."""

from __future__ import annotations

from collections.abc import Mapping
from dataclasses import dataclass
from typing import Any

import numpy as np
import numpy.typing as npt

from ..fields import BY_NAME, STANDARD_GRAVITY

Array = npt.NDArray[np.float64]

# The standard atmosphere below 11 km.
SEA_LEVEL_PRESSURE = 101325.0
SEA_LEVEL_KELVIN = 288.15
LAPSE_KELVIN_PER_METER = 0.0065
PRESSURE_EXPONENT = 5.25588

TIME = BY_NAME["time"].name
ALTITUDE = BY_NAME["alt"].name
VELOCITY = BY_NAME["vz"].name
ACCELERATION = BY_NAME["raz"].name  # in g, gravity included: +1 g at rest
PRESSURE = BY_NAME["press"].name
MACH = BY_NAME["mach"].name
TILT = BY_NAME["tilt"].name
NEEDED = (TIME, ALTITUDE, VELOCITY, ACCELERATION, PRESSURE, MACH, TILT)

# Windows of the centred moving averages: short for the acceleration, whose steps mark
# liftoff and burnout, longer for the velocity and heights, which change slowly.
ACCELERATION_WINDOW_SECONDS = 0.05
VELOCITY_WINDOW_SECONDS = 0.2


def pressure_altitude(pressure_pascals: Array) -> Array:
    ratio = np.power(np.maximum(pressure_pascals, 1.0) / SEA_LEVEL_PRESSURE, 1.0 / PRESSURE_EXPONENT)
    result: Array = SEA_LEVEL_KELVIN * (1.0 - ratio) / LAPSE_KELVIN_PER_METER
    return result


def samples(seconds: float, period: float) -> int:
    return max(1, round(seconds / period))


def _filled(values: Array) -> Array:
    """Non-finite readings (a sensor's NaN) bridged from their neighbours, so one of them
    spoils no average."""
    bad = ~np.isfinite(values)
    if not bad.any():
        return values
    good = np.flatnonzero(~bad)
    if not len(good):
        return np.zeros_like(values)
    result: Array = values.copy()
    result[bad] = np.interp(np.flatnonzero(bad), good, values[good])
    return result


def smoothed(values: Array, samples: int) -> Array:
    """A centred moving average over `samples` samples, narrower at the ends."""
    half = samples // 2
    if half == 0 or len(values) == 0:
        return values
    sums = np.concatenate(([0.0], np.cumsum(values)))
    index = np.arange(len(values))
    low = np.maximum(index - half, 0)
    high = np.minimum(index + half + 1, len(values))
    result: Array = (sums[high] - sums[low]) / (high - low)
    return result


def clock_runs(time: Array) -> list[int]:
    """The bounds of each run of the board's clock (finite times): it starts over where the
    board restarted."""
    return [0, *(np.flatnonzero(np.diff(time) < 0) + 1).tolist(), len(time)]


@dataclass(frozen=True)
class Series:
    time: Array  # board seconds
    period: float  # the usual interval between packets
    altitude: Array  # m, the board's
    velocity: Array  # m/s, vertical
    acceleration: Array  # m/s^2, vertical, gravity excluded
    pressure_altitude: Array  # m
    mach: Array
    tilt: Array  # degrees

    def samples(self, seconds: float) -> int:
        return samples(seconds, self.period)

    def __len__(self) -> int:
        return len(self.time)


def series(columns: Mapping[str, Any]) -> list[Series]:
    """One Series for each stretch of the board's clock: it starts over when the board
    restarts, and a flight is never read across that.

    Raises ValueError naming a missing column, or columns of different lengths.
    """
    missing = [name for name in NEEDED if name not in columns]
    if missing:
        raise ValueError(f"the telemetry has no column '{missing[0]}'")
    raw = {name: np.asarray(columns[name], dtype=np.float64) for name in NEEDED}
    if len({values.shape for values in raw.values()}) != 1 or raw[TIME].ndim != 1:
        raise ValueError("the telemetry's columns have different lengths")
    timed = np.isfinite(raw[TIME])
    raw = {name: values[timed] if name == TIME else _filled(values[timed]) for name, values in raw.items()}
    steps = np.diff(raw[TIME])
    forward = steps[steps > 0]
    period = float(np.median(forward)) if len(forward) else 1.0
    fast = samples(ACCELERATION_WINDOW_SECONDS, period)
    slow = samples(VELOCITY_WINDOW_SECONDS, period)
    bounds = clock_runs(raw[TIME])
    stretches = []
    for low, high in zip(bounds, bounds[1:]):
        part = {name: values[low:high] for name, values in raw.items()}
        stretches.append(
            Series(
                time=part[TIME],
                period=period,
                altitude=smoothed(part[ALTITUDE], slow),
                velocity=smoothed(part[VELOCITY], slow),
                acceleration=smoothed((part[ACCELERATION] - 1.0) * STANDARD_GRAVITY, fast),
                pressure_altitude=smoothed(pressure_altitude(part[PRESSURE]), slow),
                mach=smoothed(part[MACH], fast),
                tilt=smoothed(part[TILT], fast),
            )
        )
    return stretches
