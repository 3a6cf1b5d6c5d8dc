"""Recordings of a board whose IMU readings the test chooses: still with known noise, or moving."""

from __future__ import annotations

import inspect

import numpy as np

from tyrn_client import TYRNDataPacket
from tyrn.calibration.imu_columns import ACCELEROMETER as ACCEL, GYROSCOPE as GYRO
from tyrn.recording import FIELDS, RecordingWriter

GIVEN = list(inspect.signature(TYRNDataPacket).parameters)  # the rest is derived from these


def noisy(rng: np.random.Generator, count: int, rate: float, density: float, walk: float) -> np.ndarray:
    """White noise of `density` (unit/√Hz) plus a random walk of `walk` (unit/s/√Hz)."""
    return density * np.sqrt(rate) * rng.standard_normal(count) + np.cumsum(walk / np.sqrt(rate) * rng.standard_normal(count))


def still_columns(rate: float, seconds: float, *, gyro=(0.01, 0.001), accel=(0.0002, 0.00002), seed=1):
    """A board at rest: z up, each axis with (density, random walk) noise, gyroscope biases of
    0.5, -0.25 and 0.125 °/s."""
    rng = np.random.default_rng(seed)
    count = int(rate * seconds)
    columns = {name: np.zeros(count) for name in FIELDS}
    columns["timestamp_seconds"] = np.arange(count) / rate
    for name, bias in zip(GYRO, (0.5, -0.25, 0.125)):
        columns[name] = bias + noisy(rng, count, rate, *gyro)
    for name, level in zip(ACCEL, (0.0, 0.0, 1.0)):
        columns[name] = level + noisy(rng, count, rate, *accel)
    columns["est_quaternion_w"] = np.ones(count)
    return columns


def write(path, columns, metadata=None, batch=1000):
    """The columns as a recording made by `tyrn record` would hold them."""
    rows = np.stack([columns[name] for name in GIVEN], axis=1).tolist()
    with open(path, "wb") as stream:
        writer = RecordingWriter(stream, library="test", sync=False, clock=lambda: 0.0)
        writer.start(metadata or {})
        for start in range(0, len(rows), batch):
            writer.write([TYRNDataPacket(*row) for row in rows[start : start + batch]], 10**18 + start)
        writer.close()
    return path
