#!/usr/bin/env python3
"""Figures of telemetry recordings (see bench/README.md, "Recordings").

    python bench/recording_bench.py record [--seconds S] [--frequency HZ] [--profile P]
        tyrn record against tyrn-sim: packets kept and lost, rate, the recorder's memory
        (resident set, sampled every second) and CPU over a long recording, bytes per packet.
    python bench/recording_bench.py baseline [--seconds S] [--frequency HZ] [--profile P]
        a client that polls as tyrn record does and keeps nothing: what the machine loses.
    python bench/recording_bench.py columns [--packets N] [--rounds R]
        tyrn.recording.packets_to_columns() on N TYRNDataPacket objects, against Python
        attribute access.
    python bench/recording_bench.py dump [--packets N] [--rounds R]
        reading a recording of N packets (load), and tyrn dump to CSV, JSON lines, Parquet.
    python bench/recording_bench.py index [--seconds S] [--frequency HZ]
        RecordingWriter with and without the standard channels: CPU and bytes per packet, and
        the index: bytes in the file, and the memory its chunk entries take until the summary.

Needs the package installed with the analysis extra, and tyrn-sim for `record`.
"""

from __future__ import annotations

import argparse
import os
import signal
import statistics
import subprocess
import sys
import tempfile
import time
from collections.abc import Callable
from pathlib import Path

import numpy as np

import tyrn_client
from tyrn.cli.main import main as tyrn_main
from tyrn.recording import FIELDS, RecordingWriter, load, packets_to_columns, read_recording
from tyrn.sim import Simulator
from tyrn.telemetry import MIN_POLL_SECONDS

PAGE = os.sysconf("SC_PAGE_SIZE")
POLL_SECONDS = MIN_POLL_SECONDS  # tyrn record's poll at 10 kHz
TICKS = os.sysconf("SC_CLK_TCK")


def rss_bytes(pid: int) -> int:
    with open(f"/proc/{pid}/statm") as statm:
        return int(statm.read().split()[1]) * PAGE


def cpu_seconds(pid: int) -> float:
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS  # utime, stime


def timed(function: Callable[[], object], rounds: int) -> tuple[float, object]:
    """Median wall time of `rounds` calls, and the last result."""
    times = []
    result: object = None
    for _ in range(rounds):
        start = time.perf_counter()
        result = function()
        times.append(time.perf_counter() - start)
    return statistics.median(times), result


def bench_record(args: argparse.Namespace) -> None:
    with tempfile.TemporaryDirectory() as directory, Simulator(profile=args.profile, frequency=args.frequency) as sim:
        path = Path(directory) / "bench.mcap"
        recorder = subprocess.Popen(
            [sys.executable, "-m", "tyrn", "record", sim.port, "-o", str(path)],
            stdout=subprocess.DEVNULL,
            stderr=subprocess.PIPE,
        )
        samples: list[tuple[float, int, float]] = []  # (elapsed, rss, cpu)
        start = time.monotonic()
        try:
            while time.monotonic() - start < args.seconds and recorder.poll() is None:
                time.sleep(1.0)
                samples.append((time.monotonic() - start, rss_bytes(recorder.pid), cpu_seconds(recorder.pid)))
            board = sim.status()  # before the recorder stops reading
        finally:
            recorder.send_signal(signal.SIGTERM)  # SIGINT may be ignored in a background job
            _, err = recorder.communicate(timeout=60)
        if recorder.returncode not in (0, 128 + signal.SIGTERM):  # a stop by signal says which
            raise SystemExit(f"tyrn record failed (exit status {recorder.returncode}): {err.decode()}")
        raw = read_recording(path)
        size = path.stat().st_size
    stamps = np.frombuffer(raw.columns["timestamp_seconds"], np.float64)
    step = 1.0 / args.frequency
    gaps = np.diff(stamps)
    lost = int(np.round(gaps[gaps > 1.5 * step] / step).sum() - (gaps > 1.5 * step).sum())
    span = stamps[-1] - stamps[0]
    print(f"profile {args.profile}, {args.frequency} Hz, {args.seconds:g} s")
    print(f"packets recorded       {raw.packets:,} ({(raw.packets - 1) / span:,.0f}/s by the board's clock)")
    print(f"packets missing        {lost:,} (gaps in the board's timestamps)")
    print(f"board: sent {board.get('data_frames_sent', '?')}, left out for a slow reader "
          f"{board.get('data_frames_overflowed', '?')}")
    print(f"file                   {size:,} bytes, {size / raw.packets:.1f} bytes per packet")
    first = next(s for s in samples if s[0] >= 10.0) if samples[-1][0] >= 10.0 else samples[0]
    last = samples[-1]
    print(f"recorder RSS           {first[1] / 1e6:.1f} MB at {first[0]:.0f} s, {last[1] / 1e6:.1f} MB at "
          f"{last[0]:.0f} s, max {max(s[1] for s in samples) / 1e6:.1f} MB")
    marks = [s for s in samples if round(s[0]) in (10, 30, 60, 120, 300, 600, 1200, 1800, 3600)]
    print("RSS over time          " + ", ".join(f"{s[1] / 1e6:.1f} MB at {s[0]:.0f} s" for s in marks))
    cpu = (last[2] - first[2]) / (last[0] - first[0])
    print(f"recorder CPU           {100 * cpu:.0f}% of a core ({1e6 * cpu / args.frequency:.1f} us per packet)")


def bench_baseline(args: argparse.Namespace) -> None:
    """What the machine itself loses: a client that polls as tyrn record does and keeps nothing."""
    with Simulator(profile=args.profile, frequency=args.frequency) as sim, tyrn_client.TYRNClient(sim.port) as client:
        packets = 0
        start = time.monotonic()
        while time.monotonic() - start < args.seconds:
            packets += len(client.get_data_packets(block=False))
            time.sleep(POLL_SECONDS)
        board = sim.status()
    print(f"profile {args.profile}, {args.frequency} Hz, {args.seconds:g} s, polled every {POLL_SECONDS * 1e3:g} ms")
    print(f"packets received       {packets:,}")
    print(f"board: sent {board.get('data_frames_sent', '?')}, left out for a slow reader "
          f"{board.get('data_frames_overflowed', '?')}")


def make_packets(count: int, frequency: float = 10_000) -> list[tyrn_client.TYRNDataPacket]:
    """Packets of a board at `frequency` whose readings drift smoothly under sensor noise, so
    they compress about as real ones do."""
    rng = np.random.default_rng(1)
    t = np.arange(count) / frequency
    drift = np.sin(np.outer(t, rng.uniform(0.05, 2.0, 17)) + rng.uniform(0, 6.3, 17))
    scale = np.array([10, 1000, 2, 2, 2, 200, 200, 200, 40, 40, 40, 300, 50, 1, 1, 1, 1])
    noise = np.array([0.01, 2, 0.004, 0.004, 0.004, 0.3, 0.3, 0.3, 0.3, 0.3, 0.3, 0.1, 0.1, 1e-4, 1e-4, 1e-4, 1e-4])
    values = drift * scale + rng.normal(size=(count, 17)) * noise
    values[:, 1] += 100_000  # pressure
    rows = values.tolist()
    return [tyrn_client.TYRNDataPacket(t[i], *rows[i]) for i in range(count)]


def bench_columns(args: argparse.Namespace) -> None:
    packets = make_packets(args.packets)
    fast, columns = timed(lambda: packets_to_columns(packets), args.rounds)
    sample = packets[: args.packets // 10]

    def by_attributes() -> dict[str, np.ndarray]:
        return {name: np.array([getattr(p, name) for p in sample], np.float64 if name == FIELDS[0] else np.float32)
                for name in FIELDS}

    slow, _ = timed(by_attributes, max(1, args.rounds // 2))
    assert isinstance(columns, dict) and len(columns["pressure_pascals"]) == args.packets
    print(f"packets_to_columns     {args.packets:,} packets in {fast * 1e3:.0f} ms ({args.packets / fast / 1e6:.1f} M/s)")
    print(f"attribute access       {len(sample):,} packets in {slow * 1e3:.0f} ms "
          f"(so {slow * 10:.1f} s for {args.packets:,})")


def bench_dump(args: argparse.Namespace) -> None:
    packets = make_packets(args.packets)
    with tempfile.TemporaryDirectory() as directory:
        path = Path(directory) / "bench.mcap"
        start = time.perf_counter()
        with open(path, "wb") as stream:
            writer = RecordingWriter(stream, library="bench", sync=False, clock=time.monotonic)
            writer.start({})
            for first in range(0, args.packets, 1000):  # 10 kHz polled every 0.1 s
                writer.write(packets[first : first + 1000], 1_700_000_000_000_000_000 + first * 100_000)
                if first % 5000 == 0:
                    writer.close_chunk()
            writer.close()
        written = time.perf_counter() - start
        size = path.stat().st_size
        print(f"write (RecordingWriter) {args.packets:,} packets in {written:.2f} s "
              f"({args.packets / written / 1e3:,.0f} k/s), {size / args.packets:.1f} bytes per packet")
        loaded, recording = timed(lambda: load(path), args.rounds)
        print(f"load                   {loaded * 1e3:.0f} ms ({args.packets / loaded / 1e6:.2f} M packets/s)")
        for style in ("csv", "jsonl", "parquet"):
            out = Path(directory) / f"out.{style}"
            seconds, _ = timed(lambda: tyrn_main(["dump", str(path), "-o", str(out)]), args.rounds)
            print(f"dump {style:<8}          {seconds:.2f} s ({args.packets / seconds / 1e6:.2f} M packets/s, "
                  f"{out.stat().st_size / seconds / 1e6:.0f} MB/s of output, {out.stat().st_size / 1e6:.0f} MB)")
        del recording


def index_figures(packets: list[tyrn_client.TYRNDataPacket], frequency: int, standard: bool) -> None:
    """One recording written as the recorder writes it, polled every 10 ms, its clock the
    packets' host time."""
    import tracemalloc

    from mcap.reader import make_reader

    batch = max(1, frequency // 100)
    now = [0.0]
    with tempfile.TemporaryDirectory() as directory:
        path = Path(directory) / "bench.mcap"
        with open(path, "wb") as stream:
            writer = RecordingWriter(stream, library="bench", sync=False, clock=lambda: now[0],
                                     standard=True if standard else None)
            writer.start({})
            cpu = time.process_time()
            for first in range(0, len(packets), batch):
                now[0] = first / frequency
                writer.write(packets[first : first + batch], 1_700_000_000_000_000_000 + round(now[0] * 1e9))
            cpu = time.process_time() - cpu
            entries = writer._writer._Writer__chunk_indices  # what the summary waits for
            tracemalloc.start()
            copies = [type(e)(**{k: (dict(v) if isinstance(v, dict) else v) for k, v in vars(e).items()}) for e in entries]
            held, _ = tracemalloc.get_traced_memory()
            tracemalloc.stop()
            del copies
            writer.close()
        size = path.stat().st_size
        with open(path, "rb") as stream:
            summary = make_reader(stream).get_summary()
        assert summary is not None
        chunks = list(summary.chunk_indexes)
        message_indexes = sum(chunk.message_index_length for chunk in chunks)
        with open(path, "rb") as stream:
            stream.seek(-(8 + 29), os.SEEK_END)
            summary_start = int.from_bytes(stream.read(29)[9:17], "little")
        summary_bytes = size - summary_start
    seconds = len(packets) / frequency
    hour = 3600 / seconds
    name = "with the standard channels" if standard else "telemetry alone"
    print(f"{name}: {len(packets):,} packets at {frequency:,} Hz ({seconds:g} s), {len(chunks):,} chunks")
    print(f"  CPU                  {1e6 * cpu / len(packets):.1f} us per packet")
    print(f"  file                 {size / len(packets):.1f} bytes per packet, "
          f"{(size - message_indexes - summary_bytes) / len(packets):.1f} without the indexes")
    print(f"  message indexes      {message_indexes / len(packets):.1f} bytes per packet, {message_indexes * hour / 1e6:.1f} MB per hour")
    print(f"  summary              {summary_bytes * hour / 1e6:.2f} MB per hour")
    print(f"  chunk entries held   {held * hour / 1e6:.2f} MB per hour of memory until the summary")


def bench_index(args: argparse.Namespace) -> None:
    packets = make_packets(int(args.seconds * args.frequency), args.frequency)
    for standard in (False, True):
        index_figures(packets, args.frequency, standard)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    commands = parser.add_subparsers(dest="command", required=True)
    for name in ("record", "baseline"):
        board = commands.add_parser(name)
        board.add_argument("--seconds", type=float, default=120.0)
        board.add_argument("--frequency", type=int, default=10_000)
        board.add_argument("--profile", default="tumble")
    index = commands.add_parser("index")
    index.add_argument("--seconds", type=float, default=600.0)
    index.add_argument("--frequency", type=int, default=1000)
    for name in ("columns", "dump"):
        sub = commands.add_parser(name)
        sub.add_argument("--packets", type=int, default=1_000_000)
        sub.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()
    commands_run = {"record": bench_record, "baseline": bench_baseline, "columns": bench_columns, "dump": bench_dump,
                    "index": bench_index}
    commands_run[args.command](args)


if __name__ == "__main__":
    main()
