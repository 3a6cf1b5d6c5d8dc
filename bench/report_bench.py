#!/usr/bin/env python3
"""How long `tyrn report` takes on a 10-minute recording at 1 kHz (600,000 packets), and how
big its page is.

The recording is written first (not timed) from the synthetic flights of flight_bench.py
(ten flights, one a minute, with sensor noise), as packets of an upright board (the identity
attitude, so the board's vertical acceleration is its raw z axis) in a real MCAP file.
Then, each the median of R rounds: reading the recording into columns, the analysis and
summary, the page (thinned charts, spectra, HTML), the whole command with -o, and --annotate.

    python bench/report_bench.py [--minutes M] [--rounds R]
"""

from __future__ import annotations

import argparse
import contextlib
import io
import os
import pathlib
import platform
import statistics
import sys
import tempfile
import time
from collections.abc import Callable

import numpy as np

import tyrn_client
from tyrn.cli.main import main as tyrn_main
from tyrn.recording import RecordingWriter, load
from tyrn.report import Report

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from flight_bench import flight_columns  # noqa: E402


def write_recording(path: pathlib.Path, minutes: float) -> int:
    columns = flight_columns(minutes)
    count = len(columns["timestamp_seconds"])
    random = np.random.default_rng(3)
    zeros = np.zeros(count)
    rows = np.column_stack(
        [
            20.0 + zeros,  # temperature
            columns["pressure_pascals"],
            random.normal(0.0, 0.01, count),
            random.normal(0.0, 0.01, count),
            columns["raw_rotated_acceleration_z_gs"],
            *(random.normal(0.0, 0.5, count) for _ in range(3)),  # angular rates
            30.0 + random.normal(0.0, 0.3, count),
            -5.0 + random.normal(0.0, 0.3, count),
            40.0 + random.normal(0.0, 0.3, count),
            columns["est_position_z_meters"],
            columns["est_velocity_z_meters_per_s"],
            1.0 + zeros,
            zeros,
            zeros,
            zeros,
        ]
    ).tolist()
    time_ = columns["timestamp_seconds"].tolist()
    with open(path, "wb") as stream, RecordingWriter(stream, library="report_bench", sync=False) as writer:
        writer.start({})
        for start in range(0, count, 1000):
            batch = [tyrn_client.TYRNDataPacket(time_[i], *rows[i]) for i in range(start, min(start + 1000, count))]
            writer.write(batch, int(time_[start] * 1e9))
    return count


def median_seconds(function: Callable[[], object], rounds: int) -> float:
    times = []
    for _ in range(rounds):
        start = time.perf_counter()
        function()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def quietly(*argv: str) -> None:
    with contextlib.redirect_stdout(io.StringIO()), contextlib.redirect_stderr(io.StringIO()):
        status = tyrn_main(list(argv))
    if status != 0:
        raise SystemExit(f"tyrn {' '.join(argv)} failed with status {status}")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--minutes", type=float, default=10.0)
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as folder:
        recording = pathlib.Path(folder) / "bench.mcap"
        page = pathlib.Path(folder) / "bench.html"
        packets = write_recording(recording, args.minutes)
        columns = load(recording)
        report = Report.of(str(recording), columns)
        figures = {
            "read the recording (load)": median_seconds(lambda: load(recording), args.rounds),
            "analysis and summary": median_seconds(lambda: Report.of(str(recording), columns), args.rounds),
            "page (charts, spectra, HTML)": median_seconds(report.page, args.rounds),
            "tyrn report FILE -o OUT.html": median_seconds(
                lambda: quietly("report", str(recording), "-o", str(page), "--force"), args.rounds
            ),
            "tyrn report FILE --annotate": median_seconds(lambda: quietly("report", str(recording), "--annotate"), args.rounds),
        }
        size = page.stat().st_size
        recording_size = os.path.getsize(recording)
    print(f"{platform.python_implementation()} {platform.python_version()}, numpy {np.__version__}")
    print(f"{packets:,} packets ({recording_size / 1e6:.1f} MB recording), {report.summary['note']}")
    for what, seconds in figures.items():
        print(f"{what}: median {seconds * 1000:.0f} ms over {args.rounds} rounds")
    print(f"page: {size / 1000:.0f} kB")


if __name__ == "__main__":
    main()
