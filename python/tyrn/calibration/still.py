"""Where a recording's board lay still: windows in which the gyroscope and the accelerometer
vary no more than sensor noise does."""

from __future__ import annotations

from dataclasses import dataclass
from typing import Any

WINDOW_SECONDS = 1.0
MIN_WINDOW = 10  # samples: fewer give no variance worth judging
# The variance is taken of 10 ms means: a hand's motion is slower than that, while white noise
# shrinks with the square root of the samples averaged, so the limits hold at any rate.
BLOCK_SECONDS = 0.01
# A window is still when every axis's standard deviation stays under these: above the white
# noise of a MEMS sensor, below what a hand-held board's motion gives.
STILL_GYRO_DPS = 1.0
STILL_ACCEL_G = 0.02


@dataclass
class StillPeriods:
    mask: Any  # numpy bool per sample: inside a still window
    windows: int  # windows judged
    still_windows: int

    @property
    def samples(self) -> int:
        return int(self.mask.sum())

    @property
    def share(self) -> float:
        return self.still_windows / self.windows if self.windows else 0.0


def still_periods(numpy: Any, gyro: Any, accel: Any, rate: float) -> StillPeriods:
    """The still windows of gyroscope (°/s) and accelerometer (g) rows sampled at `rate`."""
    count = len(gyro)
    block = max(1, round(BLOCK_SECONDS * rate))
    blocks = max(MIN_WINDOW, round(WINDOW_SECONDS * rate / block))
    size = block * blocks
    windows = count // size
    mask = numpy.zeros(count, dtype=bool)
    if windows == 0:
        return StillPeriods(mask, 0, 0)
    used = windows * size
    both = numpy.concatenate([gyro[:used], accel[:used]], axis=1).reshape(windows, blocks, block, 6)
    spread = numpy.std(numpy.mean(both, axis=2), axis=1)  # NaN for a window with a NaN: not still
    limits = numpy.array([STILL_GYRO_DPS] * 3 + [STILL_ACCEL_G] * 3)
    still = numpy.all(spread <= limits, axis=1)
    mask[:used] = numpy.repeat(still, size)
    return StillPeriods(mask, windows, int(still.sum()))
