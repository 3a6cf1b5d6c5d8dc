#!/usr/bin/env python3
"""How fast `tyrn replay` reads a log through before it opens the port (tyrn.logfile.scan_log).

Three files of about the same size: a generated log with padding (about 16 bytes per record),
the same with a third of its bytes replaced by 0xFF runs, and random bytes (mostly bytes a
reader skips, with a type letter every 64 bytes or so). The log is one generated block of
80,000 records repeated, which is as good as a fresh one for the scan.

    python bench/log_scan_bench.py [--megabytes N] [--rounds R] [--dir DIR]
"""

from __future__ import annotations

import argparse
import pathlib
import platform
import random
import statistics
import sys
import tempfile
import time

try:
    from tyrn import logfile
except ImportError:
    sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "python"))
    from tyrn import logfile


def make_files(directory: pathlib.Path, size: int) -> dict[str, pathlib.Path]:
    block_path = directory / "block.log"
    logfile.write_log(block_path, records=80_000, padding=True, seed=1)
    block = block_path.read_bytes()
    header, records = block[: logfile.HEADER_SIZE], block[logfile.HEADER_SIZE :]
    repeats = max(1, size // len(records))
    files = {"log": header + records * repeats}
    damaged = bytearray(files["log"])
    for start in range(logfile.HEADER_SIZE, len(damaged) - 1000, 3000):
        damaged[start : start + 1000] = b"\xff" * 1000
    files["log, a third damaged"] = bytes(damaged)
    files["random bytes"] = random.Random(1).randbytes(len(files["log"]))
    paths = {}
    for index, (name, data) in enumerate(files.items()):
        paths[name] = directory / f"{index}.bin"
        paths[name].write_bytes(data)
    return paths


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--megabytes", type=int, default=100)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--dir", help="where to write the files (default: a temporary directory)")
    args = parser.parse_args()

    print(f"Python {platform.python_version()}, {args.megabytes} MB files, median of {args.rounds} rounds")
    with tempfile.TemporaryDirectory(dir=args.dir) as directory:
        for name, path in make_files(pathlib.Path(directory), args.megabytes * 1_000_000).items():
            cpu, wall = [], []
            for _ in range(args.rounds):
                started_cpu, started_wall = time.process_time(), time.perf_counter()
                summary = logfile.scan_log(path)
                cpu.append(time.process_time() - started_cpu)
                wall.append(time.perf_counter() - started_wall)
            size = path.stat().st_size
            print(
                f"{name:22} {size / 1e6:7.1f} MB  {summary.records:>10,} records  "
                f"{summary.skipped_bytes / summary.data_bytes:4.0%} skipped  "
                f"CPU {statistics.median(cpu):6.2f} s ({size / 1e6 / statistics.median(cpu):5.1f} MB/s)  "
                f"wall {statistics.median(wall):6.2f} s"
            )


if __name__ == "__main__":
    main()
