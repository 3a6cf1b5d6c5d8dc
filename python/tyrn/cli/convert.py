"""`tyrn convert`: a recording as a log file (records A, B, I and M) that `tyrn replay` plays
to a board in mock mode.

Each packet becomes one record of each type, stamped with the board's own packet time on
the log's 168 MHz counter; the readings are scaled to the records' counts by the one table
that the simulator also reads them back with (tyrn._native.log_record_scales()).
"""

from __future__ import annotations

import argparse
import os

from .common import EXIT_OK
from .recording_input import add_file_argument, read
from .. import _native
from ..logfile import HEADER_SIZE, make_header_from
from ..output_files import check_output, format_of, replacing, unwritten

RECORD_TYPES = "ABIM"


def add_parsers(subparsers: argparse._SubParsersAction[argparse.ArgumentParser]) -> None:
    parser = subparsers.add_parser(
        "convert",
        help="turn a recording into a log to replay",
        description="Writes a log file from a recording: for each packet an accelerometer (A), "
        "barometer (B), inertial (I) and magnetometer (M) record, timed by the board's own "
        "packet time. 'tyrn replay PORT LOG' then plays the flight to a board in mock mode.",
    )
    add_file_argument(parser)
    parser.add_argument(
        "-o", "--output", required=True, metavar="LOG", help="the log file to write (.log or no extension); replaced only when complete"
    )
    parser.add_argument("--force", action="store_true", help="overwrite LOG if it exists")
    parser.set_defaults(run=run)


def run(args: argparse.Namespace) -> int:
    check_output(args.output, inputs=[args.file], force=args.force)
    format_of(args.output, None, ("log",), default="log", option=False)  # -o x.mcap would not be a recording
    raw = read(args.file, need_packets=True)
    records, clamped = _native.telemetry_log_records(raw.columns)
    device = raw.metadata.get("device_info", {})
    header = make_header_from(
        {
            "source": "tyrn convert",
            "recording": os.path.basename(args.file),
            "device_id": device.get("id", "unknown"),
            "packets": str(raw.packets),
        }
    )
    try:
        with replacing(args.output) as out:
            out.write(header)
            out.write(records)
    except OSError as error:
        raise unwritten(args.output, error) from None
    timestamps = memoryview(raw.columns["timestamp_seconds"]).cast("d")
    span = timestamps[-1] - timestamps[0]
    print(
        f"Wrote {raw.packets * len(RECORD_TYPES):,} records ({raw.packets:,} packets, "
        f"{span:.1f} s of board time) to {args.output} ({HEADER_SIZE + len(records):,} bytes)."
    )
    if clamped:
        print(f"Note: {clamped:,} readings were beyond what a record holds and were clamped to its range.")
    return EXIT_OK
