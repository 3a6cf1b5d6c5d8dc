#!/usr/bin/env python3
"""How quickly the client serves the caller over a pseudo-terminal, side by side with a
plain Python client of the same terminal measured in the same run:

- command round trip: get_device_info() against a board process that answers at once,
  and a raw client that writes the same command and reads the answer with os.read;
- stop() latency at several client time-outs;
- CPU used by an idle started client, on a pty and on the mock link;
- telemetry carried into Python packets, against what a plain 1,024-byte os.read loop
  takes off the same kind of terminal.

    python bench/python_responsiveness_bench.py [--round-trips N] [--frames N]
"""

from __future__ import annotations

import argparse
import os
import pathlib
import platform
import statistics
import sys
import sysconfig
import time
import tty

from tyrn_client import TYRNClient

# The board process and frame builders of the Python tests.
sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "tests" / "python"))
import wire  # noqa: E402
from pty_board import PtyBoard  # noqa: E402

FRAME_BYTES = len(wire.data_frame(wire.telemetry_values()))
COMMAND = wire.frame(wire.HEADER_COMMAND, wire.CMD_GET_DEVICE_INFO, b"")
ANSWER_BYTES = 10 + 16


def percentile(values: list[float], share: float) -> float:
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(share * len(ordered)))]


def round_trips(count: int) -> tuple[list[float], list[float]]:
    """Seconds per round trip: the client's, then the raw client's."""
    ours, raw = [], []
    with PtyBoard("answer") as board:
        with TYRNClient(board.path, timeout=5.0) as client:
            for _ in range(count):
                start = time.perf_counter()
                assert client.get_device_info() is not None
                ours.append(time.perf_counter() - start)
    with PtyBoard("answer") as board:
        fd = os.open(board.path, os.O_RDWR | os.O_NOCTTY)
        tty.setraw(fd)
        try:
            for _ in range(count):
                start = time.perf_counter()
                os.write(fd, COMMAND)
                got = 0
                while got < ANSWER_BYTES:
                    got += len(os.read(fd, 1024))
                raw.append(time.perf_counter() - start)
        finally:
            os.close(fd)
    return ours, raw


def stop_latency(timeout: float, runs: int = 20) -> float:
    """Median seconds for stop() of an idle started client."""
    spans = []
    for _ in range(runs):
        # A board per run: closing the client's side hangs the line up for good.
        with PtyBoard("answer") as board:
            client = TYRNClient(board.path, timeout=timeout)
            client.start()
            time.sleep(0.01)
            start = time.perf_counter()
            client.stop()
            spans.append(time.perf_counter() - start)
            del client
    return statistics.median(spans)


def idle_cpu(make_client, wall: float = 3.0) -> float:
    """Share of one core the process uses while the started client waits."""
    client = make_client()
    client.start()
    time.sleep(0.1)
    cpu, start = time.process_time(), time.perf_counter()
    time.sleep(wall)
    share = (time.process_time() - cpu) / (time.perf_counter() - start)
    client.stop()
    return share


def raw_carriage(frames: int) -> float:
    """Frames per second a plain 1,024-byte os.read loop takes off the terminal."""
    total = frames * FRAME_BYTES
    with PtyBoard("flood", str(frames)) as board:
        fd = os.open(board.path, os.O_RDWR | os.O_NOCTTY)
        tty.setraw(fd)
        got = 0
        start = time.perf_counter()
        while got < total:
            got += len(os.read(fd, 1024))
        seconds = time.perf_counter() - start
        os.close(fd)
    return frames / seconds


def client_carriage(frames: int) -> float:
    """Frames per second that come out of get_data_packets() as TYRNDataPacket objects."""
    with PtyBoard("flood", str(frames)) as board:
        client = TYRNClient(board.path, timeout=5.0)
        start = time.perf_counter()
        client.start()
        got = 0
        while got < frames:
            got += len(client.get_data_packets(block=True))
        seconds = time.perf_counter() - start
        client.stop()
    return frames / seconds


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--round-trips", type=int, default=2000)
    parser.add_argument("--frames", type=int, default=300_000)
    parser.add_argument("--rounds", type=int, default=3, help="telemetry rounds (best kept)")
    args = parser.parse_args()

    build = "free-threaded" if sysconfig.get_config_var("Py_GIL_DISABLED") else "GIL"
    print(f"Python {platform.python_version()} ({build}), {os.cpu_count()} cores")

    ours, raw = round_trips(args.round_trips)
    print(f"\nget_device_info round trip over a pty, {args.round_trips} each:")
    for name, spans in (("client", ours), ("raw os.read client", raw)):
        print(f"  {name:20} median {statistics.median(spans) * 1e3:7.3f} ms"
              f"   p90 {percentile(spans, 0.9) * 1e3:7.3f} ms")
    print(f"  ratio of medians: {statistics.median(ours) / statistics.median(raw):.2f}x")

    print("\nstop() of an idle started client (median of 20):")
    for timeout in (0.0, 0.1, 5.0, 1e9):
        print(f"  timeout={timeout:<6g} {stop_latency(timeout) * 1e3:7.3f} ms")

    print("\nidle started client, share of one core over 3 s:")
    for timeout in (0.0, 0.1):
        with PtyBoard("answer") as board:
            pty_share = idle_cpu(lambda: TYRNClient(board.path, timeout=timeout))
        mock_share = idle_cpu(lambda: TYRNClient.new_mock(timeout=timeout)[0])
        print(f"  timeout={timeout:<4g} pty {pty_share * 100:6.3f} %   mock {mock_share * 100:6.3f} %")

    print(f"\ntelemetry over a pty, {args.frames} frames of {FRAME_BYTES} bytes, best of {args.rounds}:")
    raw_rate = max(raw_carriage(args.frames) for _ in range(args.rounds))
    ours_rate = max(client_carriage(args.frames) for _ in range(args.rounds))
    print(f"  plain os.read loop      {raw_rate / 1e3:8.1f} k frames/s")
    print(f"  client into packets     {ours_rate / 1e3:8.1f} k frames/s  ({ours_rate / raw_rate:.0%})")


if __name__ == "__main__":
    main()
