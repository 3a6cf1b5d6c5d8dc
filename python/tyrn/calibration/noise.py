"""The IMU's noise from a still recording: the overlapping Allan deviation of each gyroscope
and accelerometer axis (by allantools, at octave-spaced averaging times), and the figures a
calibration toolbox asks for, read off each curve.

On a log-log plot of the Allan deviation σ(τ) of a rate, white noise is a line of slope −½
whose value at τ = 1 s is the noise density; a random walk of the rate is a line of slope +½
whose value at τ = 3 s is the random walk's density; between them the flat minimum is 0.664
times the bias instability. A curve too short to rise again gives only an upper bound for
the random walk (and for the bias instability, if it never stops falling).

Needs numpy and allantools (the `noise` extra); prints and reads nothing.
"""

from __future__ import annotations

import math
from collections.abc import Mapping
from dataclasses import dataclass
from typing import Any

from .imu_columns import ACCELEROMETER, GYROSCOPE, sample_rate, stacked
from .still import still_periods

MIN_SECONDS = 10.0  # the −½ line needs averaging times well past a second
MIN_STILL_SHARE = 0.95  # of the recording's one-second windows
BIAS_INSTABILITY_FACTOR = 0.664  # σ at the flat minimum, per unit of bias instability
RANDOM_WALK_TAU = 3.0
SLOPE_TOLERANCE = 0.15  # how far a stretch of the curve may be from ±½ to be read as that line
STANDARD_GRAVITY = 9.80665  # m/s² per g


class NotMeasurable(ValueError):
    """The recording cannot give the noise; the message is one line for the user."""


@dataclass
class AxisNoise:
    name: str  # the packet field
    taus: list[float]  # seconds
    deviations: list[float]  # in the field's unit
    density: float  # the −½ line at τ = 1 s: unit/√Hz
    bias_instability: float  # unit
    bias_instability_bounded: bool  # False: the curve was still falling, so this is an upper bound
    random_walk: float  # the +½ line at τ = 3 s: unit/s/√Hz
    random_walk_found: bool  # False: no +½ stretch, so this is an upper bound


@dataclass
class NoiseReport:
    rate: float  # samples per second
    seconds: float
    gyroscope: list[AxisNoise]  # °/s
    accelerometer: list[AxisNoise]  # g

    def toolbox(self) -> dict[str, float]:
        """The figures in the names and SI units calibration toolboxes expect, each the
        largest of the three axes."""
        radians = math.pi / 180.0
        return {
            "accelerometer_noise_density": max(a.density for a in self.accelerometer) * STANDARD_GRAVITY,
            "accelerometer_random_walk": max(a.random_walk for a in self.accelerometer) * STANDARD_GRAVITY,
            "gyroscope_noise_density": max(a.density for a in self.gyroscope) * radians,
            "gyroscope_random_walk": max(a.random_walk for a in self.gyroscope) * radians,
            "update_rate": self.rate,
        }


def local_slopes(numpy: Any, taus: Any, deviations: Any) -> Any:
    """The curve's slope at each point in log-log, from its neighbours."""
    return numpy.gradient(numpy.log(deviations), numpy.log(taus))


def axis_noise(numpy: Any, allantools: Any, name: str, samples: Any, rate: float) -> AxisNoise:
    taus, deviations, _, _ = allantools.oadev(samples, rate=rate, data_type="freq", taus="octave")
    keep = numpy.isfinite(deviations) & (deviations > 0)
    taus, deviations = numpy.asarray(taus)[keep], numpy.asarray(deviations)[keep]
    if taus.size < 3:
        raise NotMeasurable(f"{name} varies too little to measure its noise (a constant or quantised reading)")
    slopes = local_slopes(numpy, taus, deviations)
    lowest = int(numpy.argmin(deviations))

    def line(points: Any, slope: float, at: float) -> float:
        # A line of the given slope through the points, in log-log, read at τ = at.
        logs = numpy.log(deviations[points]) - slope * numpy.log(taus[points] / at)
        return float(numpy.exp(numpy.mean(logs)))

    falling = numpy.flatnonzero((numpy.abs(slopes + 0.5) <= SLOPE_TOLERANCE) & (numpy.arange(taus.size) <= lowest))
    if falling.size == 0:
        falling = numpy.array([int(numpy.argmin(numpy.abs(slopes[: lowest + 1] + 0.5)))])
    rising = numpy.flatnonzero((numpy.abs(slopes - 0.5) <= SLOPE_TOLERANCE) & (numpy.arange(taus.size) > lowest))
    found = rising.size > 0
    # Without a rising stretch, the +½ line through the last point bounds any random walk.
    walk = line(rising if found else numpy.array([taus.size - 1]), 0.5, RANDOM_WALK_TAU)
    return AxisNoise(
        name=name,
        taus=[float(tau) for tau in taus],
        deviations=[float(value) for value in deviations],
        density=line(falling, -0.5, 1.0),
        bias_instability=float(deviations[lowest]) / BIAS_INSTABILITY_FACTOR,
        bias_instability_bounded=lowest < taus.size - 1,
        random_walk=walk,
        random_walk_found=found,
    )


def analyse(numpy: Any, allantools: Any, columns: Mapping[str, Any]) -> NoiseReport:
    """The noise of a still recording's columns (numpy arrays, by packet field).

    Raises NotMeasurable for a recording too short, not still, or with gaps of NaN.
    """
    rate = sample_rate(numpy, columns)
    if rate is None:
        raise NotMeasurable("the board times do not advance: no rate to take the samples at")
    seconds = len(columns["timestamp_seconds"]) / rate
    if seconds < MIN_SECONDS:
        raise NotMeasurable(f"it holds {seconds:.1f} s of samples; the noise needs at least {MIN_SECONDS:g} s of a still board")

    gyro, accel = stacked(numpy, columns, GYROSCOPE), stacked(numpy, columns, ACCELEROMETER)
    if not (numpy.all(numpy.isfinite(gyro)) and numpy.all(numpy.isfinite(accel))):
        raise NotMeasurable("some gyroscope or accelerometer readings are not numbers")
    still = still_periods(numpy, gyro, accel, rate)
    if still.share < MIN_STILL_SHARE:
        raise NotMeasurable(
            f"the board moved in {1 - still.share:.0%} of it; the noise is measured on a board lying still"
        )
    return NoiseReport(
        rate=rate,
        seconds=seconds,
        gyroscope=[axis_noise(numpy, allantools, name, gyro[:, i], rate) for i, name in enumerate(GYROSCOPE)],
        accelerometer=[axis_noise(numpy, allantools, name, accel[:, i], rate) for i, name in enumerate(ACCELEROMETER)],
    )
