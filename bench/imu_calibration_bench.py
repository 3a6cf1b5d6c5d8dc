#!/usr/bin/env python3
"""Accuracy and cost of `tyrn calibrate --imu` on the simulated board's default IMU errors.

For each seed, a tyrn-sim board of the faces profile is calibrated by the command itself (the
board turned onto its next face whenever the command says one is done). Then the board is
turned through the six faces once more and one second of fresh readings is taken on each:

  accelerometer error   the largest distance, over the faces, of the mean reading from the
                        face's ideal one (1 g up), raw and corrected with the calibration the
                        board holds (out of sample);
  gyroscope error       the largest axis of the mean rate of the board at rest, raw and with
                        the fitted offsets taken off;
  residual of |g|       as the command judged it (in sample), before and after.

The time to fit is that of `fit_faces` alone on six faces of 300 readings each.

    python bench/imu_calibration_bench.py [--seeds 1 2 3] [--frequency 100] [--face-seconds 3]
"""

from __future__ import annotations

import argparse
import platform
import re
import subprocess
import sys
import time
import timeit

import numpy as np

from tyrn.calibration.imu_faces import FACES, FaceReadings, face_reading
from tyrn.calibration.imu_fit import fit_faces
from tyrn.sim import Simulator
from tyrn_client import TYRNClient

IDENTITY = (1.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 1.0)


def calibrate(sim: Simulator, face_seconds: float) -> tuple[float, float]:
    process = subprocess.Popen(
        [sys.executable, "-m", "tyrn", "calibrate", sim.port, "--imu", "--face-seconds", str(face_seconds)],
        stdout=subprocess.PIPE, text=True,
    )
    assert process.stdout is not None
    residual = None
    for line in process.stdout:
        if line.startswith("Face ") and " done (" in line:
            sim.next_face()
        if line.startswith("Residual of |g|"):
            residual = tuple(float(value) for value in re.findall(r"([\d.]+) mg", line))
    if process.wait() != 0 or residual is None:
        raise RuntimeError("the calibration failed")
    return residual[0], residual[1]


def fresh_faces(sim: Simulator, client: TYRNClient) -> dict[str, tuple[np.ndarray, np.ndarray]]:
    """One second of readings on each face: mean acceleration and mean rate."""
    means = {}
    while sim.status()["face"] != "+Z up":
        sim.next_face()
    for index, face in enumerate(FACES):
        if index:
            sim.next_face()
        time.sleep(0.3)
        client.get_data_packets()
        time.sleep(1.0)
        packets = client.get_data_packets()
        accelerations = np.array([[p.raw_acceleration_x_gs, p.raw_acceleration_y_gs, p.raw_acceleration_z_gs] for p in packets])
        rates = np.array([[p.raw_angular_rate_x_deg_per_s, p.raw_angular_rate_y_deg_per_s,
                           p.raw_angular_rate_z_deg_per_s] for p in packets])
        means[face] = (accelerations.mean(axis=0), rates.mean(axis=0))
    return means


def measure(seed: int, frequency: int, face_seconds: float) -> dict[str, float]:
    with Simulator(profile="faces", frequency=frequency, extra_args=("--seed", str(seed))) as sim:
        before, after = calibrate(sim, face_seconds)
        with TYRNClient(sim.port) as client:
            values = client.get_calibration(2.0)
            means = fresh_faces(sim, client)
    offsets = np.array(values.imu_accelerometer_offsets)
    matrix = np.array(values.imu_accelerometer_scale_matrix).reshape(3, 3)
    gyro = np.array(values.imu_gyroscope_offsets)
    accel_raw = max(np.linalg.norm(means[face][0] - face_reading(face)) for face in FACES)
    accel_corrected = max(np.linalg.norm(matrix @ (means[face][0] - offsets) - face_reading(face)) for face in FACES)
    gyro_raw = max(np.abs(means[face][1]).max() for face in FACES)
    gyro_corrected = max(np.abs(means[face][1] - gyro).max() for face in FACES)
    return {
        "residual before": before, "residual after": after,
        "accel raw": accel_raw * 1000, "accel corrected": accel_corrected * 1000,
        "gyro raw": gyro_raw, "gyro corrected": gyro_corrected,
    }


def fit_time() -> float:
    random = np.random.default_rng(1)
    faces = {
        face: FaceReadings(face, tuple(np.array(face_reading(face)) * 1.01 + 0.03),
                           [tuple(row) for row in random.normal(0.5, 0.1, (300, 3))], 300)
        for face in FACES
    }
    runs = 200
    return timeit.timeit(lambda: fit_faces(faces, IDENTITY), number=runs) / runs


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seeds", type=int, nargs="+", default=[1, 2, 3])
    parser.add_argument("--frequency", type=int, default=100)
    parser.add_argument("--face-seconds", type=float, default=3.0)
    args = parser.parse_args()
    print(f"CPython {platform.python_version()}, {args.frequency} Hz, {args.face_seconds:g} s a face")
    print("| seed | residual before | after | accel error raw | corrected | gyro error raw | corrected |")
    print("|---:|---:|---:|---:|---:|---:|---:|")
    for seed in args.seeds:
        m = measure(seed, args.frequency, args.face_seconds)
        print(f"| {seed} | {m['residual before']:.2f} mg | {m['residual after']:.3f} mg | {m['accel raw']:.1f} mg | "
              f"{m['accel corrected']:.2f} mg | {m['gyro raw']:.3f} °/s | {m['gyro corrected']:.4f} °/s |")
    print(f"fit_faces: {fit_time() * 1e6:.0f} µs a fit")


if __name__ == "__main__":
    main()
