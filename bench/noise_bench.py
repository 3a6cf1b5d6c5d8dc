#!/usr/bin/env python3
"""Figures of the IMU noise and the calibration from a recording (see bench/README.md, "IMU noise
and calibration from a recording").

    python bench/noise_bench.py allan [--seconds S] [--rate HZ] [--rounds R]
        the overlapping Allan deviation (allantools, octave taus) of one axis, and
        tyrn.calibration.noise.analyse() of all six, on S seconds at HZ of synthetic noise.
    python bench/noise_bench.py fit [--seconds S] [--rate HZ] [--rounds R]
        what `tyrn calibrate --from` does after reading the file: the readings taken back to
        raw, the still windows, the fit and its judgement, on a synthetic tumble.

Needs the package installed with the noise extra.
"""

from __future__ import annotations

import argparse
import statistics
import time
from collections.abc import Callable

import allantools
import numpy as np

from tyrn.calibration.noise import analyse, axis_noise
from tyrn.calibration.imu_columns import ACCELEROMETER, GYROSCOPE, MAGNETOMETER
from tyrn.calibration.recorded import fit_recorded, readings_of

KEPT = {
    "calibration": {
        "magnetometer_offsets": "[1.5, -2.25, 3.0]",
        "magnetometer_scale_matrix": "[1.25, 0.0, 0.0, 0.0, 0.75, 0.0, 0.0, 0.0, 1.0]",
    }
}


def timed(work: Callable[[], object], rounds: int) -> float:
    """The median CPU time of the rounds: the machine is shared, and the work is one thread."""
    times = []
    for _ in range(rounds):
        start = time.process_time()
        work()
        times.append(time.process_time() - start)
    return statistics.median(times)


def still(seconds: float, rate: float) -> dict[str, np.ndarray]:
    rng = np.random.default_rng(1)
    count = int(seconds * rate)
    columns = {"timestamp_seconds": np.arange(count) / rate}
    # (density, random walk): a MEMS gyroscope in °/s, an accelerometer in g.
    for names, (density, walk) in ((GYROSCOPE, (0.01, 0.001)), (ACCELEROMETER, (0.0002, 0.00002))):
        for name in names:
            columns[name] = density * np.sqrt(rate) * rng.standard_normal(count) + np.cumsum(
                walk / np.sqrt(rate) * rng.standard_normal(count)
            )
    columns[ACCELEROMETER[2]] += 1.0
    return columns


def tumble(seconds: float, rate: float) -> dict[str, np.ndarray]:
    rng = np.random.default_rng(2)
    count = int(seconds * rate)
    t = np.arange(count) / rate
    # A direction that winds over the whole sphere, through a distortion and a calibration in force.
    polar, azimuth = np.arccos(np.cos(0.05 * t)), 0.9 * t
    field = 50 * np.stack([np.sin(polar) * np.cos(azimuth), np.sin(polar) * np.sin(azimuth), np.cos(polar)], axis=1)
    raw = field @ np.array([[1.08, 0.05, -0.03], [0.05, 0.95, 0.04], [-0.03, 0.04, 1.02]]) + [12, -8, 5]
    shown = ((raw - [1.5, -2.25, 3.0]) * [1.25, 0.75, 1.0]) + 0.3 * rng.standard_normal((count, 3))
    columns = {"timestamp_seconds": t}
    columns.update({name: shown[:, i] for i, name in enumerate(MAGNETOMETER)})
    columns.update({name: 20 * np.sin(t + i) for i, name in enumerate((*GYROSCOPE, *ACCELEROMETER))})
    return columns


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("what", choices=("allan", "fit"))
    parser.add_argument("--seconds", type=float, default=3600.0)
    parser.add_argument("--rate", type=float, default=1000.0)
    parser.add_argument("--rounds", type=int, default=3)
    args = parser.parse_args()
    count = int(args.seconds * args.rate)
    if args.what == "allan":
        columns = still(args.seconds, args.rate)
        one = timed(lambda: axis_noise(np, allantools, GYROSCOPE[0], columns[GYROSCOPE[0]], args.rate), args.rounds)
        six = timed(lambda: analyse(np, allantools, columns), args.rounds)
        print(f"{count:,} samples per axis: one axis {one:.2f} s CPU, all six (with the stillness check) {six:.2f} s CPU")
    else:
        columns = tumble(args.seconds, args.rate)
        found: list[object] = []

        def fit() -> None:
            readings = readings_of(np, columns, KEPT)
            found.append(fit_recorded(np, readings.magnetic))

        seconds = timed(fit, args.rounds)
        print(f"{count:,} readings: {seconds:.3f} s CPU; {found[-1] if isinstance(found[-1], str) else 'fitted'}")


if __name__ == "__main__":
    main()
