#!/usr/bin/env python3
"""How quickly the client serves the caller over a pseudo-terminal, side by side with a
plain Python client of the same terminal measured in the same run:

- command round trip: get_device_info() against a board process that answers at once,
  and a raw client that writes the same command and reads the answer with os.read;
- stop() latency at several client time-outs;
- CPU used by an idle started client, on a pty and on the mock link;
- telemetry carried into Python packets, against what a plain 1,024-byte os.read loop
  takes off the same kind of terminal;
- what other threads get while the owner waits in the library: a ticker's runs during a
  2 s wait against its runs with no wait, the time of gc.collect() in another thread during
  such a wait, and how long a Ctrl-C takes to end a 30 s wait with KeyboardInterrupt.

    python bench/python_responsiveness_bench.py [--round-trips N] [--frames N] [--waits-only]
    python bench/python_responsiveness_bench.py --interpreters PY1 PY2 [...]   # side by side
"""

from __future__ import annotations

import argparse
import gc
import os
import pathlib
import platform
import signal
import statistics
import subprocess
import sys
import sysconfig
import threading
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


def round_trips(count: int, block: int = 100) -> tuple[list[float], list[float]]:
    """Seconds per round trip: the client's, then the raw client's. The two take turns in
    blocks of `block` calls, so that a change in the machine's load falls on both alike."""
    ours, raw = [], []
    with PtyBoard("answer") as board, PtyBoard("answer") as raw_board:
        fd = os.open(raw_board.path, os.O_RDWR | os.O_NOCTTY)
        tty.setraw(fd)
        try:
            with TYRNClient(board.path, timeout=5.0) as client:
                while len(ours) < count:
                    for _ in range(block):
                        start = time.perf_counter()
                        assert client.get_device_info() is not None
                        ours.append(time.perf_counter() - start)
                    for _ in range(block):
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


WAIT_SECONDS = 2.0
TICK_SECONDS = 0.01


def ticker_runs(during) -> int:
    """How often a thread that sleeps TICK_SECONDS between runs ran while during() ran."""
    runs = 0
    done = threading.Event()

    def tick() -> None:
        nonlocal runs
        while not done.is_set():
            time.sleep(TICK_SECONDS)
            runs += 1

    ticker = threading.Thread(target=tick)
    ticker.start()
    try:
        during()
    finally:
        done.set()
        ticker.join()
    return runs


def quiet_wait(client: TYRNClient, seconds: float) -> None:
    """A request the mock board never answers: the call waits its whole time-out."""
    assert client.get_device_info(timeout_seconds=seconds) is None


def collection_times(client: TYRNClient) -> list[float]:
    """Seconds of gc.collect() run by another thread at 0.5, 1.0 and 1.5 s into a 2 s wait."""
    spans: list[float] = []

    def collect() -> None:
        for _ in range(3):
            time.sleep(0.5)
            start = time.perf_counter()
            gc.collect()
            spans.append(time.perf_counter() - start)

    helper = threading.Thread(target=collect)
    helper.start()
    quiet_wait(client, WAIT_SECONDS)
    helper.join()
    return spans


def collection_times_alone() -> list[float]:
    """Seconds of three gc.collect() calls with nobody waiting, for comparison."""
    spans = []
    for _ in range(3):
        start = time.perf_counter()
        gc.collect()
        spans.append(time.perf_counter() - start)
    return spans


def interrupt_latency(client: TYRNClient) -> float:
    """Seconds from a SIGINT sent 0.3 s into a 30 s wait to its KeyboardInterrupt."""
    sent: list[float] = []

    def interrupt() -> None:
        sent.append(time.perf_counter())
        os.kill(os.getpid(), signal.SIGINT)

    timer = threading.Timer(0.3, interrupt)
    timer.start()
    try:
        quiet_wait(client, 30.0)
    except KeyboardInterrupt:
        caught = time.perf_counter()
    else:
        raise AssertionError("the wait was not interrupted")
    timer.join()
    return caught - sent[0]


def waits() -> None:
    client, _device = TYRNClient.new_mock(timeout=0.1)
    with client:
        # Taken in turns, so that a change in the machine's load falls on both alike.
        idle = waiting = 0
        for _ in range(3):
            idle += ticker_runs(lambda: time.sleep(WAIT_SECONDS))
            waiting += ticker_runs(lambda: quiet_wait(client, WAIT_SECONDS))
        print(f"\nanother thread during a {WAIT_SECONDS:g} s wait in get_device_info:")
        print(f"  ticker ({TICK_SECONDS * 1e3:g} ms sleeps, 3 rounds) runs  {waiting} of {idle}"
              f" with no wait  ({waiting / idle:.1%})")
        spans = collection_times(client)
        alone = collection_times_alone()
        print(f"  gc.collect() x3         max {max(spans) * 1e3:7.2f} ms"
              f"  median {statistics.median(spans) * 1e3:7.2f} ms"
              f"   (with no wait: max {max(alone) * 1e3:.2f} ms)")
        latencies = [interrupt_latency(client) for _ in range(10)]
        print(f"  Ctrl-C to KeyboardInterrupt, 10 runs: median {statistics.median(latencies) * 1e3:6.2f} ms"
              f"  max {max(latencies) * 1e3:6.2f} ms")
        # The interrupted requests' command frames are still queued for the mock board; the
        # client stays usable.
        assert client.get_device_info(timeout_seconds=0.01) is None


def side_by_side(interpreters: list[str], arguments: list[str]) -> None:
    for python in interpreters:
        print(f"==== {python}", flush=True)
        subprocess.run([python, __file__, *arguments], check=True)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--round-trips", type=int, default=2000)
    parser.add_argument("--frames", type=int, default=300_000)
    parser.add_argument("--rounds", type=int, default=3, help="telemetry rounds (best kept)")
    parser.add_argument("--waits-only", action="store_true", help="only the figures of waits")
    parser.add_argument("--interpreters", nargs="+", help="run under each of these, one by one")
    args = parser.parse_args()
    if args.interpreters:
        side_by_side(args.interpreters, [a for a in sys.argv[1:] if a not in args.interpreters
                                         and a != "--interpreters"])
        return

    build = "free-threaded" if sysconfig.get_config_var("Py_GIL_DISABLED") else "GIL"
    print(f"Python {platform.python_version()} ({build}), {os.cpu_count()} cores, "
          f"load average {os.getloadavg()[0]:.1f}")

    waits()
    if args.waits_only:
        return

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
