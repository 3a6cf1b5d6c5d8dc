"""`tyrn convert`: a recording as a log file (records A, B, I and M) that `tyrn replay` plays
to a board in mock mode, or with --to ros2 as a ROS 2 bag (see tyrn.recording.ros2).

For a log, each packet becomes one record of each type, stamped with the board's own packet
time on the log's 168 MHz counter; the readings are scaled to the records' counts by the one
table that the simulator also reads them back with (tyrn._native.log_record_scales()).
"""

from __future__ import annotations

import argparse
import os

import tyrn_client

from .common import EXIT_OK, CommandError
from .recording_input import add_file_argument, note_state, read, require_packets
from .. import _native
from ..extras import MissingExtra
from ..logfile import HEADER_SIZE, make_header_from
from ..output_files import check_output, format_of, replacing, unwritten
from ..recording.reader import RawRecording, RecordingError
from ..recording.ros2 import FRAME_ID, TOPICS, Ros2Export

RECORD_TYPES = "ABIM"
TARGETS = ("log", "ros2")


def add_parsers(subparsers: argparse._SubParsersAction[argparse.ArgumentParser]) -> None:
    parser = subparsers.add_parser(
        "convert",
        help="turn a recording into a log to replay, or a ROS 2 bag",
        description="Writes a log file from a recording: for each packet an accelerometer (A), "
        "barometer (B), inertial (I) and magnetometer (M) record, timed by the board's own "
        "packet time. 'tyrn replay PORT LOG' then plays the flight to a board in mock mode. "
        "With --to ros2 it writes a ROS 2 bag (.mcap) of sensor_msgs Imu, MagneticField, "
        "FluidPressure and Temperature in SI units, stamped with the board's time on the "
        "host's clock, for 'ros2 bag play' (needs the 'ros2' extra).",
    )
    add_file_argument(parser)
    parser.add_argument(
        "-o",
        "--output",
        required=True,
        metavar="OUT",
        help="the file to write (a log: .log or no extension; a bag: .mcap); replaced only when complete",
    )
    parser.add_argument("--to", choices=TARGETS, default="log", help="what to write (default: log)")
    parser.add_argument(
        "--frame-id", type=frame_id, help=f"with --to ros2: the bag's header.frame_id (default: {FRAME_ID})"
    )
    parser.add_argument("--force", action="store_true", help="overwrite OUT if it exists")
    parser.set_defaults(run=run)


def frame_id(text: str) -> str:
    """argparse type: a frame name, printable and without spaces (as tf2 takes them)."""
    if not text or not text.isprintable() or any(character.isspace() for character in text):
        raise argparse.ArgumentTypeError("needs a name of printable characters without spaces")
    return text


def run(args: argparse.Namespace) -> int:
    check_output(args.output, inputs=[args.file], force=args.force)
    if args.to == "ros2":
        return to_ros2(args)
    if args.frame_id is not None:
        raise CommandError("--frame-id names the frame of a ROS 2 bag (--to ros2); a log has none")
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


def to_ros2(args: argparse.Namespace) -> int:
    format_of(args.output, None, ("mcap",), option=False)
    try:
        export = Ros2Export(args.file, frame_id=args.frame_id or FRAME_ID, library=f"tyrn convert {tyrn_client.__version__}")
        require_packets(export.measure())
        info = RawRecording(args.file)
        try:
            with replacing(args.output) as out:
                summary = export.write(out, info, os.path.basename(args.output))
        except OSError as error:
            raise unwritten(args.output, error) from None
    except (RecordingError, MissingExtra) as error:
        raise CommandError(str(error)) from None
    span = ((summary.last_stamp_ns or 0) - (summary.first_stamp_ns or 0)) / 1e9
    print(
        f"Wrote {summary.packets:,} packets as {summary.packets * len(TOPICS):,} messages on "
        f"{', '.join(TOPICS)} ({span:.1f} s) to {args.output} ({summary.bytes:,} bytes)."
    )
    note_state(info)
    if summary.left_out:
        print(f"Note: {summary.left_out:,} of the packets had no board time that maps onto the host's clock and were left out.")
    return EXIT_OK
