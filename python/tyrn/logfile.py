"""Writes recorded-log files for tests and benchmarks of the mock replay.

A file is a 286-byte header followed by records: a type letter, a 32-bit little-endian
timestamp of a 168 MHz tick counter, and a body whose length the letter fixes:

    'A'  accelerometer   6 bytes: x, y, z (s16)
    'B'  barometer       6 bytes: pressure (u32), temperature (s16)
    'I'  inertial unit  15 bytes: accel x, y, z and gyro x, y, z (s16), die temperature
                                  (s16), status byte
    'M'  magnetometer    7 bytes: x, y, z (s16), status byte

The counts per g, per deg/s, per uT, per pascal and per degree Celsius are those of
tyrn._native.log_record_scales(), the table that `tyrn convert` and the simulator use too
(2048 per g, 16.4 per deg/s, 10 per uT, 1 per Pa, 100 per C). Bodies are made by
tyrn._native.encode_log_body() from readings in those units. Zero bytes between records are
padding; more than twenty in a row end the data.

Command line:  python -m tyrn.logfile OUTPUT [--records N] [--rate HZ] [--seed N] [--padding]
                                               [--end-marker] [--trailing N]
                                               [--start-tick T] [--types ABIM]

As a module:   write_log(path, records=...) returns the (type, timestamp) of every record
               a reader must replay, in file order; read_records(data) finds them again in
               any log, and scan_log(path) sums up a log's records, timing and the bytes
               between them for a replay.
"""

from __future__ import annotations

import argparse
import math
import os
import random
import re
import stat
import struct
import sys
from collections.abc import Callable, Iterator, Mapping
from dataclasses import dataclass
from pathlib import Path

from . import _native

HEADER_SIZE = 286
TICKS_PER_SECOND = 168_000_000
BODY_SIZES = {"A": 6, "B": 6, "I": 15, "M": 7}
STATUS_VALID = 1  # bit 0 of the status byte of 'I' and 'M' records
MAX_PADDING = 20  # one more zero in a row would end the data
END_MARKER_SIZE = 32
RECORD_SIZES = {ord(kind): 5 + size for kind, size in BODY_SIZES.items()}
# The client sends this many records back to back before it starts pacing a replay.
LEAD_IN_RECORDS = 75
# ... and pauses this long after the header.
HEADER_SETTLE_SECONDS = 0.1


def make_header_from(fields: Mapping[str, str]) -> bytes:
    """A readable header of `key=value` lines after a first line, zero-filled to 286 bytes."""
    text = "TYRN log\n" + "".join(f"{key}={value}\n" for key, value in fields.items())
    return text.encode()[:HEADER_SIZE].ljust(HEADER_SIZE, b"\0")


def make_header(seed: int, rate_hz: float) -> bytes:
    """A readable header naming the generator, zero-filled to 286 bytes."""
    return make_header_from({"source": "tyrn.logfile", "seed": str(seed), "rate_hz": f"{rate_hz:g}"})


def make_body(kind: str, time_s: float, rng: random.Random) -> bytes:
    """A plausible body for a board resting on a table, +Z up, with a little noise."""

    def noise(scale: float) -> float:
        return rng.gauss(0.0, scale)

    if kind not in BODY_SIZES:
        raise ValueError(f"unknown record type {kind!r}")
    if kind == "A":
        readings: tuple[float, ...] = (noise(0.004), noise(0.004), 1.0 + noise(0.004))
    elif kind == "B":
        readings = (101325.0 + noise(3.0), 15.0 + noise(0.02))
    elif kind == "I":
        wobble = 1.8 * math.sin(2 * math.pi * 0.5 * time_s)
        readings = (
            noise(0.004),
            noise(0.004),
            1.0 + noise(0.004),
            wobble + noise(0.25),
            noise(0.25),
            noise(0.25),
            25.0 + noise(0.02),
            STATUS_VALID,
        )
    else:
        # A 48 uT field dipping 60 degrees.
        readings = (24.0 + noise(0.3), noise(0.3), -41.6 + noise(0.3), STATUS_VALID)
    return _native.encode_log_body(kind, readings)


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


# Where a record could start: a zero (padding) or a type letter. Searching for the next one
# skips a run of other bytes in one step instead of one byte at a time.
_RECORD_START = re.compile(b"[\\x00" + re.escape(bytes(sorted(RECORD_SIZES))) + b"]")
_ZEROS = re.compile(b"\\x00+")
_read_u32 = struct.Struct("<I").unpack_from
# scan_log reads the file this much at a time: its memory does not grow with the file.
PIECE_BYTES = 1 << 20
# A log takes hours of replay long before this size (a recording of a board at 1 kHz
# converts to some 200 MB an hour); a bigger file is refused before a scan that would take
# minutes.
MAX_LOG_BYTES = 1 << 30


@dataclass
class RecordArea:
    """What lies between the records after the header, as iter_records found it."""

    padding_bytes: int = 0  # zero bytes between records
    skipped_bytes: int = 0  # neither record nor padding, and a record cut off by the end of the file
    end: int = HEADER_SIZE  # where the data ends: the start of the end marker, or the end of the file
    ended: bool = False  # the end marker was found


def _piece_records(
    data: bytes, position: int, last: bool, base: int, area: RecordArea, rest: list[int]
) -> Iterator[tuple[int, int]]:
    """(type byte, timestamp) of each record in `data` from `position`, the bytes of the file
    from offset `base`. Unless `last`, stops at a record or a zero run that the end of `data`
    may cut off, and leaves where in rest[0] for the next piece to begin with.
    """
    size = len(data)
    while position < size:
        kind = data[position]
        length = RECORD_SIZES.get(kind)
        if length is None:
            # Padding or bytes to skip: find where the next record could start in one search.
            found = _RECORD_START.search(data, position)
            start = found.start() if found is not None else size
            area.skipped_bytes += start - position
            position = start
            if found is None:
                break
            kind = data[start]
            if kind == 0:
                zeros = _ZEROS.match(data, start)
                assert zeros is not None  # it starts with the zero just found
                run = zeros.end() - start
                # The run is whole: the byte before it was not a zero, or it starts the data.
                if run > MAX_PADDING:
                    area.end = base + start
                    area.ended = True
                    return
                if zeros.end() == size and not last:
                    break  # it may go on in the next piece
                area.padding_bytes += run
                position += run
                continue
            length = RECORD_SIZES[kind]
        if position + length > size:
            if last:
                area.skipped_bytes += size - position
                position = size
            break
        yield kind, _read_u32(data, position + 1)[0]
        position += length
    rest[0] = position


def iter_records(data: bytes, area: RecordArea | None = None) -> Iterator[tuple[int, int]]:
    """(type byte, timestamp) of each record a replaying reader finds in a whole log file.

    Zero bytes are padding and the 21st in a row ends the data; any other unknown byte is
    skipped; a record cut off by the end of the data is not counted. `area`, when given, is
    filled in with what lay between the records.
    """
    area = area if area is not None else RecordArea()
    area.end = max(len(data), HEADER_SIZE)
    return _piece_records(data, HEADER_SIZE, True, 0, area, [0])


def read_records(data: bytes) -> list[tuple[str, int]]:
    """(type, timestamp) of each record a replaying reader finds in a whole log file."""
    return [(chr(kind), tick) for kind, tick in iter_records(data)]


@dataclass(frozen=True)
class LogSummary:
    """What a replay of one log file involves."""

    records: int
    record_bytes: int  # the records' own bytes, without padding
    duration_seconds: float  # first record to last, by the records' timestamps
    paced_seconds: float  # the part of that the client paces (after the lead-in records)
    data_bytes: int  # after the header, up to the end marker or the end of the file
    padding_bytes: int  # zero bytes between records
    skipped_bytes: int  # the rest of the data: neither records nor padding

    def replay_seconds(self, speed: float = 1.0, realtime: bool = True) -> float:
        """About how long a replay at this speed takes, from the header to the last record."""
        if not realtime or not speed > 0:
            return HEADER_SETTLE_SECONDS
        return HEADER_SETTLE_SECONDS + self.paced_seconds / speed


def _summarize(found: Iterator[tuple[int, int]], area: RecordArea) -> LogSummary:
    records = record_bytes = 0
    duration_ticks = paced_ticks = 0
    previous = 0
    for kind, tick in found:
        if records:
            # The forward distance on the wrapping 32-bit counter.
            step = (tick - previous) % 2**32
            duration_ticks += step
            if records >= LEAD_IN_RECORDS:
                paced_ticks += step
        previous = tick
        records += 1
        record_bytes += RECORD_SIZES[kind]
    return LogSummary(
        records=records,
        record_bytes=record_bytes,
        duration_seconds=duration_ticks / TICKS_PER_SECOND,
        paced_seconds=paced_ticks / TICKS_PER_SECOND,
        data_bytes=area.end - HEADER_SIZE,
        padding_bytes=area.padding_bytes,
        skipped_bytes=area.skipped_bytes,
    )


def _file_records(
    fd: int, size: int, area: RecordArea, read_at: Callable[[int, int, int], bytes]
) -> Iterator[tuple[int, int]]:
    """The records of the file's `size` bytes, read a piece at a time; ValueError when the
    file ends before that (it shrank while it was read)."""
    carried = b""  # a record or a zero run that the last piece cut off: at most a few bytes
    offset = HEADER_SIZE
    while offset < size and not area.ended:
        piece = read_at(fd, min(PIECE_BYTES, size - offset), offset)
        if not piece:
            raise ValueError(f"it shrank from {size:,} to {offset:,} bytes while it was read")
        data = carried + piece
        rest = [0]
        offset += len(piece)
        yield from _piece_records(data, 0, offset == size, offset - len(data), area, rest)
        carried = data[rest[0] :]


def scan_log(path: str | Path, *, read_at: Callable[[int, int, int], bytes] = os.pread) -> LogSummary:
    """Reads a log file and sums up its records, their timing and what lies between them.

    The file is read in pieces of PIECE_BYTES, never mapped, so a file that shrinks meanwhile
    is refused rather than crashing the process. Raises ValueError for a file that cannot be a
    log (shorter than its header, longer than MAX_LOG_BYTES, not a regular file) or that
    shrinks, OSError when it cannot be read. `read_at` is os.pread or a stand-in for it.
    """
    # Non-blocking, so that opening a FIFO does not wait for a writer; a regular file ignores it.
    fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
    try:
        info = os.fstat(fd)
        if not stat.S_ISREG(info.st_mode):
            kind = "a directory" if stat.S_ISDIR(info.st_mode) else "not a regular file"
            raise ValueError(f"'{path}' is not a log: it is {kind}")
        if info.st_size < HEADER_SIZE:
            found = "it is empty" if info.st_size == 0 else f"it has only {info.st_size:,} bytes"
            raise ValueError(f"'{path}' is not a log: {found}, fewer than its {HEADER_SIZE}-byte header")
        if info.st_size > MAX_LOG_BYTES:
            raise ValueError(
                f"'{path}' is not a log: it has {info.st_size:,} bytes, more than the "
                f"{MAX_LOG_BYTES >> 30} GiB a log may hold"
            )
        area = RecordArea(end=info.st_size)
        try:
            return _summarize(_file_records(fd, info.st_size, area, read_at), area)
        except ValueError as error:
            raise ValueError(f"'{path}' cannot be replayed: {error}") from None
    finally:
        os.close(fd)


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
