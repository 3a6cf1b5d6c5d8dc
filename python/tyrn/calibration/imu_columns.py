"""The IMU's and the magnetometer's columns of a recording, and the rate they were sampled at."""

from __future__ import annotations

from collections.abc import Mapping, Sequence
from typing import Any

MAGNETOMETER = tuple(f"magnetic_field_{axis}_microteslas" for axis in "xyz")
GYROSCOPE = tuple(f"raw_angular_rate_{axis}_deg_per_s" for axis in "xyz")
ACCELEROMETER = tuple(f"raw_acceleration_{axis}_gs" for axis in "xyz")


def sample_rate(numpy: Any, columns: Mapping[str, Any]) -> float | None:
    """Samples per second by the board's times (the median step, so gaps and a clock that went
    back count for little); None when the times never advance."""
    steps = numpy.diff(numpy.asarray(columns["timestamp_seconds"], dtype=numpy.float64))
    steps = steps[numpy.isfinite(steps) & (steps > 0)]
    return None if steps.size == 0 else 1.0 / float(numpy.median(steps))


def stacked(numpy: Any, columns: Mapping[str, Any], names: Sequence[str]) -> Any:
    """The columns as the rows of a float64 array, one column per name."""
    return numpy.stack([numpy.asarray(columns[name], dtype=numpy.float64) for name in names], axis=1)
