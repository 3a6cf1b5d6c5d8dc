#!/usr/bin/env python3
"""How long tyrn.flight takes to analyse a 10-minute recording at 1 kHz (600,000 packets).

The columns are synthetic: a flight like the simulator's (2 s on the pad, a 2 s boost at
5 g, a coast to about 530 m and a 25 m/s descent) with sensor noise, flown once a minute,
so the detection works through ten flights and the still time between them.

    python bench/flight_bench.py [--minutes M] [--rounds R]
"""

from __future__ import annotations

import argparse
import pathlib
import platform
import statistics
import sys
import time

import numpy as np

try:
    from tyrn.flight import analyse
except ImportError:
    sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "python"))
    from tyrn.flight import analyse

G = 9.80665


def flight_columns(minutes: float, frequency: float = 1000.0) -> dict[str, np.ndarray]:
    dt = 1.0 / frequency
    time_ = np.arange(0.0, minutes * 60.0, dt)
    since = time_ % 60.0  # a flight every minute
    acceleration = np.zeros_like(time_)
    altitude = np.zeros_like(time_)
    velocity = np.zeros_like(time_)
    # One flight integrated once, then laid over every minute.
    one = int(60.0 * frequency)
    v = h = 0.0
    state = "pad"
    flight_a, flight_v, flight_h = np.zeros(one), np.zeros(one), np.zeros(one)
    for i in range(one):
        t = i * dt
        if state == "pad" and t >= 2.0:
            state = "boost"
        if state == "boost" and t >= 4.0:
            state = "coast"
        if state == "coast" and v <= 0.0:
            state = "descent"
        a = {"pad": 0.0, "boost": 50.0, "coast": -G - 0.0004 * v * abs(v)}.get(state, 0.0)
        if state == "descent":
            a = -G + G * (v / 25.0) ** 2
        if state == "landed":
            a = 0.0
        v += a * dt
        h += v * dt
        if state == "descent" and h <= 0.0:
            state, h, v = "landed", 0.0, 0.0
        flight_a[i], flight_v[i], flight_h[i] = a, v, h
    index = (since * frequency).astype(np.int64).clip(0, one - 1)
    acceleration, velocity, altitude = flight_a[index], flight_v[index], flight_h[index]
    random = np.random.default_rng(1)
    noise = lambda sigma: random.normal(0.0, sigma, len(time_))  # noqa: E731
    pressure = 101325.0 * (1.0 - 0.0065 * altitude / 288.15) ** 5.25588
    return {
        "timestamp_seconds": time_,
        "est_position_z_meters": (altitude + noise(1.0)).astype(np.float32),
        "est_velocity_z_meters_per_s": (velocity + noise(0.5)).astype(np.float32),
        "raw_rotated_acceleration_z_gs": (1.0 + acceleration / G + noise(0.1)).astype(np.float32),
        "pressure_pascals": (pressure + noise(10.0)).astype(np.float32),
        "est_mach_number": (np.abs(velocity) / 340.0).astype(np.float32),
        "est_tilt_angle_degrees": (5.0 + noise(0.5)).astype(np.float32),
    }


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--minutes", type=float, default=10.0)
    parser.add_argument("--rounds", type=int, default=7)
    args = parser.parse_args()
    columns = flight_columns(args.minutes)
    packets = len(columns["timestamp_seconds"])
    times = []
    for _ in range(args.rounds):
        start = time.perf_counter()
        analysis = analyse(columns)
        times.append(time.perf_counter() - start)
    print(f"{platform.python_implementation()} {platform.python_version()}, numpy {np.__version__}")
    print(f"{packets:,} packets, {analysis.note}")
    print(f"analyse: median {statistics.median(times) * 1000:.0f} ms, best {min(times) * 1000:.0f} ms "
          f"over {args.rounds} rounds ({packets / statistics.median(times) / 1e6:.1f} M packets/s)")


if __name__ == "__main__":
    main()
