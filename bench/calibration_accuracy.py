#!/usr/bin/env python3
"""Accuracy of the magnetometer calibration on the simulated board.

For each seed, a tumbling tyrn-sim board (its default distortion and noise unless told
otherwise) is calibrated with run_and_apply_magnetometer_calibration. The figure is the spread
of the field's length, standard deviation over mean, in three sets of readings:

  raw       the readings the fit collected, as the uncalibrated board reported them;
  fitted    the same readings corrected with the fitted offsets and matrix (in sample);
  board     readings the board reported afterwards, corrected by the board itself with the
            result the session wrote into it (out of sample).

For reference, `truth` is the raw readings corrected with the simulator's true distortion
(the floor set by the sensor noise), and the errors of the offsets against the true hard iron
and of the matrix against the inverse soft-iron matrix (up to the fit's scale factor).

    python bench/calibration_accuracy.py [--seconds 20] [--frequency 100] [--seeds 1 2 3]
                                         [--after-seconds 5]
"""

from __future__ import annotations

import argparse
import platform
import statistics
import sys
import time

import numpy as np

from tyrn.sim import Simulator
from tyrn_client import TYRNClient


def fields(packets) -> np.ndarray:
    return np.array([[p.magnetic_field_x_microteslas, p.magnetic_field_y_microteslas,
                      p.magnetic_field_z_microteslas] for p in packets]).reshape(-1, 3)


def spread(vectors: np.ndarray) -> float:
    lengths = np.linalg.norm(vectors, axis=1)
    return float(np.std(lengths) / np.mean(lengths))


def measure(seed: int, seconds: float, frequency: int, after_seconds: float) -> dict[str, float]:
    with Simulator(profile="tumble", frequency=frequency,
                   extra_args=("--seed", str(seed))) as simulator:
        truth = simulator.status()
        with TYRNClient(simulator.port) as client:
            client.get_data_packets()
            outcome = client.run_and_apply_magnetometer_calibration(seconds, 2.0)
            if outcome is not True:
                raise RuntimeError(f"seed {seed}: calibration gave {outcome!r}")
            # Everything queued while the session ran: the readings the fit saw, and at most
            # a few from before the neutral reset and after the result was written, all of
            # them uncorrected since the board started with the neutral calibration.
            raw = fields(client.get_data_packets())
            values = client.get_calibration(2.0)
            time.sleep(0.1)
            client.get_data_packets()
            time.sleep(after_seconds)
            board = fields(client.get_data_packets())

    offsets = np.array(values.magnetometer_offsets)
    matrix = np.reshape(values.magnetometer_scale_matrix, (3, 3))
    hard_iron = np.array(truth["hard_iron_offset"])
    inverse = np.linalg.inv(np.reshape(truth["soft_iron_matrix"], (3, 3)))
    scale = float(np.sum(matrix * inverse) / np.sum(inverse * inverse))
    return {
        "readings": len(raw),
        "raw": spread(raw),
        "fitted": spread((raw - offsets) @ matrix.T),
        "board": spread(board),
        "truth": spread((raw - hard_iron) @ inverse.T),
        "offset_error": float(np.max(np.abs(offsets - hard_iron))),
        "matrix_error": float(np.max(np.abs(matrix - scale * inverse)) / np.max(np.abs(scale * inverse))),
        "scale": scale,
    }


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seconds", type=float, default=20.0, help="tumbling time (default 20)")
    parser.add_argument("--frequency", type=int, default=100, help="telemetry rate (default 100)")
    parser.add_argument("--seeds", type=int, nargs="+", default=[1, 2, 3])
    parser.add_argument("--after-seconds", type=float, default=5.0,
                        help="readings taken after the calibration (default 5)")
    args = parser.parse_args()

    print(f"# {platform.python_implementation()} {platform.python_version()} on "
          f"{platform.machine()}; {args.seconds:g} s of tumbling at {args.frequency} Hz")
    print("| seed | readings | raw spread | fitted | board | truth | offset error | matrix error |")
    print("|---:|---:|---:|---:|---:|---:|---:|---:|")
    results = []
    for seed in args.seeds:
        r = measure(seed, args.seconds, args.frequency, args.after_seconds)
        results.append(r)
        print(f"| {seed} | {r['readings']} | {100 * r['raw']:.2f} % | {100 * r['fitted']:.3f} % | "
              f"{100 * r['board']:.3f} % | {100 * r['truth']:.3f} % | "
              f"{r['offset_error']:.3f} uT | {100 * r['matrix_error']:.3f} % |", flush=True)
    if len(results) > 1:
        mean = {key: statistics.fmean(r[key] for r in results) for key in results[0]}
        print(f"| mean | {mean['readings']:.0f} | {100 * mean['raw']:.2f} % | "
              f"{100 * mean['fitted']:.3f} % | {100 * mean['board']:.3f} % | "
              f"{100 * mean['truth']:.3f} % | {mean['offset_error']:.3f} uT | "
              f"{100 * mean['matrix_error']:.3f} % |")
    return 0


if __name__ == "__main__":
    sys.exit(main())
