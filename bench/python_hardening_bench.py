#!/usr/bin/env python3
"""Two hardening figures of the client, measured through the Python module:

- the resident memory of a process whose mock client received 1,000,000 replies that no
  call claims (the board's answers to reboot, say): unclaimed replies are kept only up to
  a limit, so memory stays flat however many arrive;
- how long stop_mock_log_stream() and stop() take while the log being replayed is a FIFO
  that nobody writes.

    python bench/python_hardening_bench.py [--replies N]
"""

from __future__ import annotations

import argparse
import os
import platform
import statistics
import sysconfig
import tempfile
import time

from tyrn_client import TYRNClient

REBOOT = 4  # its reply decodes, but no call ever waits for it
DEVICE_INFO = 1
START_MOCK_MODE = 5


def rss_megabytes() -> float:
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    raise RuntimeError("no VmRSS")


def unsolicited_replies(count: int) -> tuple[float, float, float]:
    """RSS before, after the replies were delivered, and the seconds one exchange took."""
    client, device = TYRNClient.new_mock(timeout=0.1)
    with client:
        before = rss_megabytes()
        for start in range(0, count, 10_000):
            for _ in range(min(10_000, count - start)):
                device.inject_response(REBOOT, b"")
            # A device-information reply behind the batch: once claimed, the reader has
            # delivered everything before it.
            device.inject_response(DEVICE_INFO, bytes(16))
            assert client.get_device_info(timeout_seconds=30.0) is not None
        after = rss_megabytes()
        device.inject_response(DEVICE_INFO, bytes(16))
        time.sleep(0.1)
        begin = time.perf_counter()
        assert client.get_device_info(timeout_seconds=30.0) is not None
        exchange = time.perf_counter() - begin
    return before, after, exchange


def fifo_stop_latency(runs: int = 20) -> tuple[float, float]:
    """Median seconds of stop_mock_log_stream() and of stop() on a FIFO nobody writes."""
    stream_stops, client_stops = [], []
    with tempfile.TemporaryDirectory() as directory:
        fifo = os.path.join(directory, "log.fifo")
        os.mkfifo(fifo)
        for _ in range(runs):
            for stops in (stream_stops, client_stops):
                client, device = TYRNClient.new_mock(timeout=0.1)
                device.inject_response(START_MOCK_MODE, b"\x01")
                client.start_mock_log_stream(fifo)
                time.sleep(0.01)
                begin = time.perf_counter()
                if stops is stream_stops:
                    client.stop_mock_log_stream()
                else:
                    client.stop()
                stops.append(time.perf_counter() - begin)
                client.stop()
    return statistics.median(stream_stops), statistics.median(client_stops)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--replies", type=int, default=1_000_000)
    args = parser.parse_args()
    build = "free-threaded" if sysconfig.get_config_var("Py_GIL_DISABLED") else "GIL"
    print(f"Python {platform.python_version()} ({build})")

    before, after, exchange = unsolicited_replies(args.replies)
    print(f"\n{args.replies:,} unclaimed replies on a mock client:")
    print(f"  RSS {before:.1f} MB before, {after:.1f} MB after ({after - before:+.1f} MB)")
    print(f"  the next exchange took {exchange * 1e3:.3f} ms")

    stream_stop, client_stop = fifo_stop_latency()
    print("\nreplaying a FIFO nobody writes (median of 20):")
    print(f"  stop_mock_log_stream() {stream_stop * 1e3:.3f} ms")
    print(f"  stop()                 {client_stop * 1e3:.3f} ms")


if __name__ == "__main__":
    main()
