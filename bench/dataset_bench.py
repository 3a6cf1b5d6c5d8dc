#!/usr/bin/env python3
"""A dataset of many simulated flights: how fast recordings convert, how big the dataset is
against the recordings, and what typical DuckDB queries cost.

The recordings are synthetic, written with tyrn.recording's writer (much faster than flying
the simulator in real time): each a 60 s flight at 1 kHz like the simulator's (flight_bench's),
several boards with their own ids, each board's flights reaching its own apogee.

    python bench/dataset_bench.py [--recordings 200] [--boards 8] [--seconds 60] [--jobs 2]
"""

from __future__ import annotations

import argparse
import os
import pathlib
import platform
import resource
import statistics
import sys
import tempfile
import time
from collections.abc import Callable
from concurrent.futures import ProcessPoolExecutor

import numpy as np

# flight_bench finds the package in the checkout when it is not installed.
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from flight_bench import flight_columns  # noqa: E402

import tyrn_client  # noqa: E402
from tyrn.dataset import FLIGHTS, ROW_GROUP_ROWS, TELEMETRY, add, connect  # noqa: E402
from tyrn.dataset.add import write_parquet  # noqa: E402
from tyrn.recording import RecordingWriter  # noqa: E402

FREQUENCY = 1000
POLL = 50  # packets per write, as a recorder polling every 50 ms
START_NS = 1_765_584_000 * 10**9  # 2025-12-13T00:00Z


def flight_packets(columns: dict[str, np.ndarray], scale: float, seed: int) -> list[tyrn_client.TYRNDataPacket]:
    """A flight like flight_bench's (one a minute), its heights, speeds and accelerations
    scaled, so that each board reaches its own apogee, with noise of its own."""
    count = len(columns["timestamp_seconds"])
    rng = np.random.default_rng(seed)
    noise = lambda sigma: rng.normal(0.0, sigma, count)  # noqa: E731
    height = columns["est_position_z_meters"].astype(np.float64) * scale
    pressure = 101325.0 * (1.0 - 0.0065 * height / 288.15) ** 5.25588 + noise(10.0)
    zeros, ones = np.zeros(count), np.ones(count)
    values = np.column_stack([
        20.0 + noise(0.05), pressure,
        noise(0.01), noise(0.01), 1.0 + (columns["raw_rotated_acceleration_z_gs"] - 1.0) * scale,  # g
        noise(0.5), noise(0.5), noise(0.5),  # angular rate
        20.0 + noise(0.3), -5.0 + noise(0.3), 40.0 + noise(0.3),  # magnetic field
        height, columns["est_velocity_z_meters_per_s"] * scale,
        ones, zeros, zeros, zeros,  # attitude: upright
    ])
    rows = values.tolist()
    times = columns["timestamp_seconds"].tolist()
    return [tyrn_client.TYRNDataPacket(times[i], *rows[i]) for i in range(count)]


def write_board(folder: str, board: int, recordings: list[int], seconds: float) -> list[str]:
    columns = flight_columns(seconds / 60.0, FREQUENCY)
    board_id = f"0x{0x7E57_0000_0000_0000 + board:016X}"
    metadata = {
        "device_info": {"id": board_id, "firmware_version": "1.0.0"},
        "device_config": {"name": f"board {board}", "frequency": str(FREQUENCY), "protocol": "USB"},
    }
    paths = []
    for number in recordings:
        path = os.path.join(folder, f"board{board}-{number:04d}.mcap")
        paths.append(path)
        if os.path.exists(path):
            continue  # kept from an earlier run (--sources)
        start = START_NS + number * 3_600 * 10**9  # an hour apart
        packets = flight_packets(columns, 1.0 + board / 4, seed=number)
        with open(path, "wb") as stream:
            writer = RecordingWriter(stream, library="bench", sync=False, clock=time.monotonic)
            writer.start(metadata)
            for first in range(0, len(packets), POLL):
                writer.write(packets[first : first + POLL], start + first * 1_000_000)
            writer.close()
    return paths


def size_of(folder: pathlib.Path) -> int:
    return sum(path.stat().st_size for path in folder.rglob("*.parquet"))


def timed(run: Callable[[], object], rounds: int) -> float:
    times = []
    for _ in range(rounds):
        start = time.perf_counter()
        run()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def row_groups(root: pathlib.Path, scratch: str, rounds: int) -> None:
    """The row group size against a long recording: 10 minutes at 1 kHz (ten of the dataset's
    recordings end to end) written with each size, then scanned whole and for one minute."""
    import duckdb
    import pyarrow
    import pyarrow.parquet as parquet

    files = sorted((root / TELEMETRY).rglob("*.parquet"))[:10]
    table = pyarrow.concat_tables([parquet.read_table(path) for path in files])
    for rows in (1 << 16, 1 << 17, 1 << 19, 1 << 20):
        path = pathlib.Path(scratch) / f"groups-{rows}.parquet"
        write_parquet(table, path, rows)
        first = table["host_time"][0].value
        whole = f"SELECT max(est_position_z_meters) FROM '{path}'"
        minute = (f"SELECT max(est_position_z_meters) FROM '{path}' WHERE host_time BETWEEN "
                  f"make_timestamp_ns({first + 300 * 10**9})::TIMESTAMPTZ_NS AND make_timestamp_ns({first + 360 * 10**9})::TIMESTAMPTZ_NS")
        scan = timed(lambda: duckdb.sql(whole).fetchall(), rounds)
        one = timed(lambda: duckdb.sql(minute).fetchall(), rounds)
        print(f"row groups of {rows:>9,}: {path.stat().st_size / len(table):.1f} bytes per packet, "
              f"whole scan {scan * 1e3:.0f} ms, one minute of it {one * 1e3:.0f} ms")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--recordings", type=int, default=200)
    parser.add_argument("--boards", type=int, default=8)
    parser.add_argument("--seconds", type=float, default=60.0)
    parser.add_argument("--jobs", type=int, default=os.cpu_count() or 1)
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--keep", metavar="DIR", help="build the dataset here and keep it")
    parser.add_argument("--sources", metavar="DIR", help="write the recordings here, keep them, and use those already there")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as scratch:
        sources = pathlib.Path(args.sources) if args.sources else pathlib.Path(scratch) / "recordings"
        sources.mkdir(exist_ok=True)
        root = pathlib.Path(args.keep) if args.keep else pathlib.Path(scratch) / "fleet"
        start = time.perf_counter()
        with ProcessPoolExecutor(max_workers=args.jobs) as pool:
            work = [
                pool.submit(write_board, str(sources), board, list(range(board, args.recordings, args.boards)), args.seconds)
                for board in range(args.boards)
            ]
            paths = sorted(path for future in work for path in future.result())
        print(f"{platform.python_implementation()} {platform.python_version()}, {os.cpu_count()} cores")
        print(f"wrote {len(paths)} recordings of {args.seconds:g} s at {FREQUENCY} Hz from {args.boards} boards "
              f"in {time.perf_counter() - start:.0f} s")

        # A few recordings on one core (once the libraries are loaded), then all of them on
        # --jobs worker processes, their start included.
        # The processor time is what a core gives, whatever else the machine is doing.
        list(add(pathlib.Path(scratch) / "warm", paths[:1], jobs=1))
        wall, cpu = time.perf_counter(), time.process_time()
        some = sum(a.packets for a in add(pathlib.Path(scratch) / "one", paths[1:5], jobs=1))
        wall, cpu = time.perf_counter() - wall, time.process_time() - cpu
        print(f"convert on one core: {some / cpu / 1e6:.2f} M packets per processor second "
              f"({some / wall / 1e6:.2f} M/s of wall time)")
        children = resource.getrusage(resource.RUSAGE_CHILDREN)
        start = time.perf_counter()
        outcomes = list(add(root, paths, jobs=args.jobs))
        seconds_all = time.perf_counter() - start
        after = resource.getrusage(resource.RUSAGE_CHILDREN)
        worker_cpu = after.ru_utime + after.ru_stime - children.ru_utime - children.ru_stime
        packets = sum(added.packets for added in outcomes)
        print(f"convert {len(paths)} on {args.jobs} processes: {seconds_all:.1f} s, {packets / seconds_all / 1e6:.2f} M packets/s "
              f"of wall time, {packets / worker_cpu / 1e6:.2f} M per processor second of the workers")
        again = time.perf_counter()
        assert {a.outcome for a in add(root, paths, jobs=args.jobs)} == {"unchanged"}
        print(f"add all again (nothing to do): {time.perf_counter() - again:.1f} s")

        mcap = sum(os.path.getsize(path) for path in paths)
        telemetry, flights = size_of(root / TELEMETRY), size_of(root / FLIGHTS)
        print(f"bytes per packet: MCAP {mcap / packets:.1f}, telemetry Parquet {telemetry / packets:.1f} "
              f"(zstd, row groups of {ROW_GROUP_ROWS:,}); flights table {flights / len(paths) / 1e3:.1f} kB per recording")

        row_groups(root, scratch, args.rounds)
        connection = connect(root)
        board, flight = connection.sql("SELECT device_id, flight_id FROM flights LIMIT 1").fetchall()[0]
        queries = {
            "apogee per board (flights)": "SELECT device_id, max(apogee_meters), count(*) FROM flights GROUP BY 1",
            "flights above 1 km (flights)": "SELECT device_id, flight_id, apogee_meters FROM flights WHERE apogee_meters > 1000",
            "one flight's telemetry, by board and flight": f"SELECT * FROM telemetry WHERE device_id = '{board}' AND flight_id = '{flight}'",
            "one flight's telemetry, by flight alone": f"SELECT * FROM telemetry WHERE flight_id = '{flight}'",
            "highest altitude per board (every packet)": "SELECT device_id, max(est_position_z_meters) FROM telemetry GROUP BY 1",
        }
        # The flights table written again as one file per board: what a fleet's flights
        # queries would read instead of a file per recording.
        compact = pathlib.Path(scratch) / "compact"
        connection.sql(f"COPY flights TO '{compact}' (FORMAT parquet, PARTITION_BY (device_id))")
        queries["apogee per board (flights, a file per board)"] = (
            f"SELECT device_id, max(apogee_meters), count(*) FROM read_parquet('{compact}/**/*.parquet', "
            "hive_partitioning = true) GROUP BY 1"
        )
        queries["one flight's telemetry, by its folder"] = (
            f"SELECT * FROM read_parquet('{root}/{TELEMETRY}/device_id={board}/*/flight_id={flight}/*.parquet')"
        )
        queries["listing every telemetry file (the glob alone)"] = f"SELECT count(*) FROM glob('{root}/{TELEMETRY}/**/*.parquet')"
        print(f"connect (two views): {timed(lambda: connect(root), args.rounds) * 1e3:.0f} ms")
        for name, sql in queries.items():
            rows = len(connection.sql(sql).to_arrow_table())
            seconds = timed(lambda: connection.sql(sql).to_arrow_table(), args.rounds)
            print(f"{name}: {seconds * 1e3:.0f} ms, {rows:,} rows")


if __name__ == "__main__":
    main()
