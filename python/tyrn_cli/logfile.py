"""Writes recorded-log files for tests and benchmarks of the mock replay.

A file is a 286-byte header followed by records: a type letter, a 32-bit little-endian
timestamp of a 168 MHz tick counter, and a body whose length the letter fixes:

    'A'  accelerometer   6 bytes: x, y, z as signed 16-bit counts
    'B'  barometer       6 bytes: pressure in pascals (u32), temperature in 0.01 C (s16)
    'I'  inertial unit  15 bytes: accel x, y, z and gyro x, y, z (s16), die temperature
                                  in 0.01 C (s16), status byte
    'M'  magnetometer    7 bytes: x, y, z in 0.1 uT (s16), status byte

Zero bytes between records are padding; more than twenty in a row end the data.

Command line:  python -m tyrn_cli.logfile OUTPUT [--records N] [--rate HZ] [--seed N] [--padding]
                                               [--end-marker] [--trailing N]
                                               [--start-tick T] [--types ABIM]
               (tools/make_log.py is the same command)

As a module:   write_log(path, records=...) returns the (type, timestamp) of every record
               a reader must replay, in file order; read_records(data) finds them again in
               any log, and scan_log(path) sums up a log's records and timing for a replay.
"""

from __future__ import annotations

import argparse
import math
import random
import struct
import sys
from dataclasses import dataclass
from pathlib import Path

HEADER_SIZE = 286
TICKS_PER_SECOND = 168_000_000
BODY_SIZES = {"A": 6, "B": 6, "I": 15, "M": 7}
MAX_PADDING = 20  # one more zero in a row would end the data
END_MARKER_SIZE = 32
RECORD_SIZES = {ord(kind): 5 + size for kind, size in BODY_SIZES.items()}
# The client sends this many records back to back before it starts pacing a replay.
LEAD_IN_RECORDS = 75
# ... and pauses this long after the header.
HEADER_SETTLE_SECONDS = 0.1


def make_header(seed: int, rate_hz: float) -> bytes:
    """A readable header naming the generator, zero-filled to 286 bytes."""
    text = f"TYRN log\nsource=make_log.py\nseed={seed}\nrate_hz={rate_hz:g}\n".encode()
    return text[:HEADER_SIZE].ljust(HEADER_SIZE, b"\0")


def _s16(value: float) -> int:
    return max(-32768, min(32767, int(round(value))))


def make_body(kind: str, time_s: float, rng: random.Random) -> bytes:
    """A plausible body for a board resting on a table, with a little noise."""

    def noise(scale: float) -> float:
        return rng.gauss(0.0, scale)

    if kind == "A":
        # 2048 counts per g, +Z up.
        return struct.pack("<3h", _s16(noise(8)), _s16(noise(8)), _s16(2048 + noise(8)))
    if kind == "B":
        pressure = 101325 + int(round(noise(3)))
        return struct.pack("<Ih", pressure, _s16(1500 + noise(2)))
    if kind == "I":
        wobble = 30 * math.sin(2 * math.pi * 0.5 * time_s)
        return struct.pack(
            "<7hB",
            _s16(noise(8)),
            _s16(noise(8)),
            _s16(2048 + noise(8)),
            _s16(wobble + noise(4)),
            _s16(noise(4)),
            _s16(noise(4)),
            _s16(2500 + noise(2)),
            0x01,
        )
    if kind == "M":
        # 0.1 uT counts of a 48 uT field dipping 60 degrees.
        return struct.pack("<3hB", _s16(240 + noise(3)), _s16(noise(3)), _s16(-416 + noise(3)), 0x01)
    raise ValueError(f"unknown record type {kind!r}")


def write_log(
    path: str | Path,
    records: int = 100,
    rate_hz: float = 100.0,
    seed: int = 0,
    padding: bool = False,
    end_marker: bool = False,
    trailing: int = 0,
    start_tick: int = 0,
    types: str = "ABIM",
) -> list[tuple[str, int]]:
    """Writes a log file and returns (type, timestamp) of each record before any end marker.

    Record i is stamped start_tick + round(i * 168e6 / rate_hz), wrapping at 2**32 as the
    board's counter does. With padding, up to 20 zero bytes follow some records. With
    end_marker, 32 zero bytes follow the last record, then `trailing` further records that
    a reader must ignore.
    """
    if records < 0 or trailing < 0:
        raise ValueError("record counts must not be negative")
    if not rate_hz > 0 or math.isinf(rate_hz):
        raise ValueError("rate_hz must be a positive finite number")
    if not types or any(kind not in BODY_SIZES for kind in types):
        raise ValueError("types must be a non-empty selection of A, B, I and M")
    if trailing and not end_marker:
        raise ValueError("trailing records need the end marker")

    rng = random.Random(seed)
    out = bytearray(make_header(seed, rate_hz))
    written: list[tuple[str, int]] = []

    def add_record(index: int) -> tuple[str, int]:
        kind = rng.choice(types)
        time_s = index / rate_hz
        tick = (start_tick + round(index * TICKS_PER_SECOND / rate_hz)) % 2**32
        body = make_body(kind, time_s, rng)
        assert len(body) == BODY_SIZES[kind]
        out.extend(kind.encode() + struct.pack("<I", tick) + body)
        return kind, tick

    for index in range(records):
        written.append(add_record(index))
        if padding and rng.random() < 0.2:
            out.extend(bytes(rng.randint(1, MAX_PADDING)))
    if end_marker:
        out.extend(bytes(END_MARKER_SIZE))
        for index in range(records, records + trailing):
            add_record(index)

    Path(path).write_bytes(bytes(out))
    return written


def read_records(data: bytes) -> list[tuple[str, int]]:
    """(type, timestamp) of each record a replaying reader finds in a whole log file.

    Zero bytes are padding and the 21st in a row ends the data; any other unknown byte is
    skipped; a record cut off by the end of the data is not counted.
    """
    records: list[tuple[str, int]] = []
    i, zeros = HEADER_SIZE, 0
    while i < len(data):
        byte = data[i]
        if byte == 0:
            zeros += 1
            if zeros > MAX_PADDING:
                break
            i += 1
            continue
        zeros = 0
        length = RECORD_SIZES.get(byte)
        if length is None:
            i += 1
            continue
        if i + length > len(data):
            break
        records.append((chr(byte), struct.unpack_from("<I", data, i + 1)[0]))
        i += length
    return records


@dataclass(frozen=True)
class LogSummary:
    """What a replay of one log file involves."""

    records: int
    record_bytes: int  # the records' own bytes, without padding
    duration_seconds: float  # first record to last, by the records' timestamps
    paced_seconds: float  # the part of that the client paces (after the lead-in records)

    def replay_seconds(self, speed: float = 1.0, realtime: bool = True) -> float:
        """About how long a replay at this speed takes, from the header to the last record."""
        if not realtime or not speed > 0:
            return HEADER_SETTLE_SECONDS
        return HEADER_SETTLE_SECONDS + self.paced_seconds / speed


def scan_log(path: str | Path) -> LogSummary:
    """Reads a log file and sums up its records and their timing.

    Raises ValueError for a file shorter than its header, OSError when it cannot be read.
    """
    data = Path(path).read_bytes()
    if len(data) < HEADER_SIZE:
        raise ValueError(f"{path}: not a log file (shorter than its {HEADER_SIZE}-byte header)")
    records = read_records(data)
    ticks = [tick for _, tick in records]
    # Each step is the forward distance on the wrapping 32-bit counter.
    steps = [((b - a) % 2**32) / TICKS_PER_SECOND for a, b in zip(ticks, ticks[1:])]
    return LogSummary(
        records=len(ticks),
        record_bytes=sum(RECORD_SIZES[ord(kind)] for kind, _ in records),
        duration_seconds=sum(steps),
        paced_seconds=sum(steps[LEAD_IN_RECORDS - 1 :]),
    )


def main(argv: list[str] | None = None) -> int:
    assert __doc__ is not None
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("output", help="path of the log file to write")
    parser.add_argument("--records", type=int, default=100, help="number of records (default 100)")
    parser.add_argument("--rate", type=float, default=100.0, help="records per second (default 100)")
    parser.add_argument("--seed", type=int, default=0, help="seed of the record mix and noise")
    parser.add_argument("--padding", action="store_true", help="zero padding between records")
    parser.add_argument("--end-marker", action="store_true", help="end the data with 32 zeros")
    parser.add_argument("--trailing", type=int, default=0, help="records after the end marker")
    parser.add_argument("--start-tick", type=int, default=0, help="timestamp of the first record")
    parser.add_argument("--types", default="ABIM", help="record types to draw from (default ABIM)")
    args = parser.parse_args(argv)
    try:
        written = write_log(
            args.output,
            records=args.records,
            rate_hz=args.rate,
            seed=args.seed,
            padding=args.padding,
            end_marker=args.end_marker,
            trailing=args.trailing,
            start_tick=args.start_tick % 2**32,
            types=args.types,
        )
    except (ValueError, OSError) as error:
        parser.error(str(error))
    print(f"{args.output}: {len(written)} records")
    return 0


if __name__ == "__main__":
    sys.exit(main())
