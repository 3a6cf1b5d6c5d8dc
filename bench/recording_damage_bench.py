#!/usr/bin/env python3
"""What the recording reader gets out of damaged files, and what a decompression bomb costs it.

    python bench/recording_damage_bench.py flips [--files N] [--flips K]
        a recording of 6,930 packets at 100 Hz (a chunk per half second) with K random bit
        flips in each of N copies (fixed seeds): packets read by read_recording() and by
        mcap's own reader, and how many copies gave none.
    python bench/recording_damage_bench.py bomb [--gib G]
        a recording with three chunks that each inflate to G GiB of zeros: its size, the
        reader's time, and its peak resident memory.

Needs the record extra (mcap).
"""

from __future__ import annotations

import argparse
import random
import resource
import sys
import tempfile
import time
from pathlib import Path

from tyrn_client import TYRNDataPacket

from tyrn.recording import read_recording
from tyrn.recording.writer import RecordingWriter

PACKETS, RATE_HZ = 6_930, 100.0


def write_recording(path: Path) -> None:
    now = [0.0]
    with open(path, "wb") as stream:
        writer = RecordingWriter(stream, library="bench", sync=False, clock=lambda: now[0])
        writer.start({"device_info": {"id": "0x01"}})
        for i in range(PACKETS):
            now[0] = i / RATE_HZ
            packet = TYRNDataPacket(now[0], 101325.0 - i * 0.1, *[i * 0.01] * 16)
            writer.write([packet], 10**18 + i * 10**7)
        writer.close()


def chunk_starts(data: bytes) -> list[int]:
    starts, position = [], 8
    while position + 9 <= len(data):
        if data[position] == 0x06:
            starts.append(position)
        position += 9 + int.from_bytes(data[position + 1 : position + 9], "little")
    return starts


def packets_read(path: Path) -> int:
    try:
        return read_recording(path).packets
    except Exception:  # a file the reader refuses gave nothing
        return 0


def packets_read_by_mcap(path: Path) -> int:
    from mcap.reader import make_reader

    count = 0
    try:
        with open(path, "rb") as stream:
            for _ in make_reader(stream).iter_messages():
                count += 1
    except Exception:  # mcap stops at the first fault: what came before it counts
        pass
    return count


def flips(directory: Path, files: int, flip_count: int) -> None:
    path = directory / "whole.mcap"
    write_recording(path)
    whole = path.read_bytes()
    print(f"{PACKETS:,} packets, {len(whole):,} bytes, {len(chunk_starts(whole))} chunks; "
          f"{files} copies with {flip_count} random bit flips each")
    damaged = directory / "damaged.mcap"
    results: dict[str, list[int]] = {"read_recording": [], "mcap's reader": []}
    for seed in range(files):
        data = bytearray(whole)
        rng = random.Random(seed)
        for _ in range(flip_count):
            data[rng.randrange(len(data))] ^= 1 << rng.randrange(8)
        damaged.write_bytes(bytes(data))
        results["read_recording"].append(packets_read(damaged))
        results["mcap's reader"].append(packets_read_by_mcap(damaged))
    for name, counts in results.items():
        print(f"{name:15} mean {sum(counts) / files:7,.0f}  min {min(counts):6,}  copies with none {sum(c == 0 for c in counts)}")


def bomb(directory: Path, gib: int) -> None:
    import zstandard
    from mcap.data_stream import RecordBuilder
    from mcap.records import Chunk

    path = directory / "bomb.mcap"
    write_recording(path)
    data = bytearray(path.read_bytes())
    compressor = zstandard.ZstdCompressor(level=3, write_content_size=False).compressobj()
    zeros = bytes(1 << 20)
    packed = b"".join(compressor.compress(zeros) for _ in range(gib << 10)) + compressor.flush()
    builder = RecordBuilder()
    Chunk(message_start_time=0, message_end_time=0, uncompressed_size=gib << 30, uncompressed_crc=0,
          compression="zstd", data=packed).write(builder)
    record = builder.end()
    for start in reversed(chunk_starts(data)[1:4]):
        data[start:start] = record
    path.write_bytes(bytes(data))
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    started = time.perf_counter()
    raw = read_recording(path)
    seconds = time.perf_counter() - started
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    print(f"{len(data):,} bytes with three chunks of {gib} GiB of zeros: {raw.packets:,} packets, "
          f"{len(raw.damaged)} damaged ranges, {seconds * 1000:.0f} ms, "
          f"peak resident {peak / 1024:.1f} MB ({(peak - before) / 1024:+.1f} MB while reading)")
    print(f"  {raw.damaged[0].what}")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    commands = parser.add_subparsers(dest="command", required=True)
    flip_parser = commands.add_parser("flips")
    flip_parser.add_argument("--files", type=int, default=40)
    flip_parser.add_argument("--flips", type=int, default=10)
    bomb_parser = commands.add_parser("bomb")
    bomb_parser.add_argument("--gib", type=int, default=1)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as directory:
        if args.command == "flips":
            flips(Path(directory), args.files, args.flips)
        else:
            bomb(Path(directory), args.gib)


if __name__ == "__main__":
    sys.exit(main())
