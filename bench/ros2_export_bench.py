#!/usr/bin/env python3
"""Figures of `tyrn convert --to ros2` (see bench/README.md, "ROS 2 bags").

    python bench/ros2_export_bench.py [--packets N ...] [--frequency HZ]

For each N: a recording of N drifting packets at HZ as the recorder writes it (a poll every
10 ms, a chunk per half second), then `tyrn convert FILE --to ros2 -o BAG.mcap` in its own
process, as a user runs it: its wall time, packets per second, the bag's bytes per packet and
the converter's peak resident memory (which should not grow with N).

Needs the package installed with the analysis and ros2 extras.
"""

from __future__ import annotations

import argparse
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from recording_bench import make_packets
from tyrn.recording import RecordingWriter

HOST_START = 1_765_000_000_000_000_000
POLL_SECONDS = 0.01


def write_recording(path: Path, count: int, frequency: int) -> None:
    packets = make_packets(count, frequency)
    per_poll = max(1, round(frequency * POLL_SECONDS))
    chunk_polls = round(0.5 / POLL_SECONDS)
    with open(path, "wb") as stream:
        writer = RecordingWriter(stream, library="bench", sync=False, clock=time.monotonic)
        writer.start({})
        for poll, first in enumerate(range(0, count, per_poll)):
            batch = packets[first : first + per_poll]
            writer.write(batch, HOST_START + round((batch[-1].timestamp_seconds + 0.002) * 1e9))
            if poll % chunk_polls == chunk_polls - 1:
                writer.close_chunk()
        writer.close()


# Runs the command, then gives its own peak resident memory: the child's getrusage() would
# count the parent's peak too (Linux carries it across fork and exec), VmHWM is the new image's.
_RUN = """
import sys
from tyrn.cli.main import main
status = main(sys.argv[1:])
with open("/proc/self/status") as status_file:
    peak = next(line for line in status_file if line.startswith("VmHWM:"))
print(int(peak.split()[1]) * 1024)
sys.exit(status)
"""


def convert(source: Path, bag: Path) -> tuple[float, int]:
    """Wall seconds and the peak resident memory (bytes) of the command in its own process."""
    start = time.perf_counter()
    done = subprocess.run(
        [sys.executable, "-c", _RUN, "convert", str(source), "--to", "ros2", "-o", str(bag)],
        check=True,
        capture_output=True,
        text=True,
    )
    seconds = time.perf_counter() - start
    return seconds, int(done.stdout.splitlines()[-1])


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--packets", type=int, nargs="+", default=[60_000, 600_000])
    parser.add_argument("--frequency", type=int, default=1000)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as directory:
        for count in sorted(args.packets):
            source, bag = Path(directory) / f"r{count}.mcap", Path(directory) / f"bag{count}.mcap"
            write_recording(source, count, args.frequency)
            seconds, peak = convert(source, bag)
            print(
                f"{count:>9,} packets: {seconds:6.2f} s, {count / seconds:,.0f} packets/s, "
                f"recording {source.stat().st_size / count:.1f} bytes/packet, "
                f"bag {bag.stat().st_size / count:.1f} bytes/packet ({bag.stat().st_size / 1e6:.1f} MB), "
                f"peak resident {peak / 1e6:.1f} MB"
            )


if __name__ == "__main__":
    main()
