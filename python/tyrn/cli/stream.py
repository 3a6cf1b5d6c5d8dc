"""`tyrn stream`: telemetry to the terminal as a table, or to a CSV file."""

from __future__ import annotations

import argparse
import csv
import sys
import time
from collections.abc import Callable
from dataclasses import dataclass
from typing import IO

import tyrn_client

from .common import EXIT_OK, CommandError, add_port_options, non_negative_float, open_board, positive_int

POLL_SECONDS = 0.01

# (heading, packet attribute, format) of the terminal table: one line per packet.
COLUMNS: tuple[tuple[str, str, str], ...] = (
    ("time s", "timestamp_seconds", "{:9.3f}"),
    ("temp C", "temperature_celsius", "{:7.2f}"),
    ("press Pa", "pressure_pascals", "{:9.1f}"),
    ("ax g", "raw_acceleration_x_gs", "{:7.3f}"),
    ("ay g", "raw_acceleration_y_gs", "{:7.3f}"),
    ("az g", "raw_acceleration_z_gs", "{:7.3f}"),
    ("gx dps", "raw_angular_rate_x_deg_per_s", "{:8.2f}"),
    ("gy dps", "raw_angular_rate_y_deg_per_s", "{:8.2f}"),
    ("gz dps", "raw_angular_rate_z_deg_per_s", "{:8.2f}"),
    ("mx uT", "magnetic_field_x_microteslas", "{:7.2f}"),
    ("my uT", "magnetic_field_y_microteslas", "{:7.2f}"),
    ("mz uT", "magnetic_field_z_microteslas", "{:7.2f}"),
    ("alt m", "est_position_z_meters", "{:8.2f}"),
    ("vz m/s", "est_velocity_z_meters_per_s", "{:7.2f}"),
    ("tilt", "est_tilt_angle_degrees", "{:6.1f}"),
)


def add_parsers(subparsers: argparse._SubParsersAction[argparse.ArgumentParser]) -> None:
    parser = subparsers.add_parser(
        "stream",
        help="show telemetry or save it as CSV",
        description="Prints the board's telemetry as a table, or writes every field to a CSV "
        "file, until COUNT packets arrived, SECONDS passed, or Ctrl-C.",
    )
    add_port_options(parser)
    parser.add_argument("--count", type=positive_int, metavar="N", help="stop after N packets")
    parser.add_argument(
        "--duration", type=non_negative_float, metavar="SECONDS", help="stop after this long"
    )
    parser.add_argument(
        "--csv", metavar="FILE", help="write CSV with one column per field ('-' for standard output)"
    )
    parser.set_defaults(run=run)


def table_header() -> str:
    widths = [len(fmt.format(0.0)) for _, _, fmt in COLUMNS]
    return " ".join(heading.rjust(width) for (heading, _, _), width in zip(COLUMNS, widths))


def table_row(packet: tyrn_client.TYRNDataPacket) -> str:
    return " ".join(fmt.format(getattr(packet, name)) for _, name, fmt in COLUMNS)


class CsvSink:
    """Writes each packet as one row; the header row names the packet's fields."""

    def __init__(self, out: IO[str]) -> None:
        self.fields: list[str] = list(tyrn_client.TYRNDataPacket.__struct_fields__)
        self.writer = csv.writer(out, lineterminator="\n")
        self.writer.writerow(self.fields)

    def __call__(self, packet: tyrn_client.TYRNDataPacket) -> None:
        # repr keeps every digit, so the CSV holds exactly the values received.
        self.writer.writerow([repr(getattr(packet, name)) for name in self.fields])


@dataclass
class StreamResult:
    packets: int = 0
    seconds: float = 0.0
    first_stamp: float | None = None  # the board's timestamps of the first and last packet
    last_stamp: float | None = None

    def rate(self) -> float | None:
        """Packets per second, by the board's clock when its timestamps allow.

        The first fetch also takes whatever queued up while the port was being opened, so
        counting against our own clock would overstate short runs.
        """
        if self.packets > 1 and self.first_stamp is not None and self.last_stamp is not None:
            span = self.last_stamp - self.first_stamp
            if span > 0:  # a reboot in between restarts the board's clock
                return (self.packets - 1) / span
        if self.packets and self.seconds > 0:
            return self.packets / self.seconds
        return None

    def summary(self) -> str:
        text = f"{self.packets} packets in {self.seconds:.2f} s"
        rate = self.rate()
        return text if rate is None else f"{text} ({rate:.1f} packets/s)"


def collect(
    client: tyrn_client.TYRNClient,
    sink: Callable[[tyrn_client.TYRNDataPacket], None],
    count: int | None,
    duration: float | None,
    first_packet_timeout: float,
) -> StreamResult:
    """Hands packets to `sink` until the count or the duration is reached, or Ctrl-C.

    Raises CommandError when no packet arrives within first_packet_timeout seconds.
    """
    result = StreamResult()
    start = time.monotonic()
    try:
        while count is None or result.packets < count:
            elapsed = time.monotonic() - start
            if duration is not None and elapsed >= duration:
                break
            if result.packets == 0 and elapsed > first_packet_timeout:
                raise CommandError(f"no telemetry arrived within {first_packet_timeout:g} s")
            packets = client.get_data_packets()
            if count is not None:
                packets = packets[: count - result.packets]
            if not packets:
                time.sleep(POLL_SECONDS)
                continue
            for packet in packets:
                sink(packet)
            if result.first_stamp is None:
                result.first_stamp = packets[0].timestamp_seconds
            result.last_stamp = packets[-1].timestamp_seconds
            result.packets += len(packets)
    except KeyboardInterrupt:
        pass
    result.seconds = time.monotonic() - start
    return result


def run(args: argparse.Namespace) -> int:
    out: IO[str] | None = None
    try:
        if args.csv == "-":
            sink: Callable[[tyrn_client.TYRNDataPacket], None] = CsvSink(sys.stdout)
            report = sys.stderr
        elif args.csv is not None:
            try:
                out = open(args.csv, "w", newline="")
            except OSError as error:
                raise CommandError(f"cannot write '{args.csv}': {error.strerror}") from None
            sink = CsvSink(out)
            report = sys.stdout
        else:
            print(table_header())
            sink = lambda packet: print(table_row(packet))  # noqa: E731
            report = sys.stdout
        with open_board(args.port, args.baud) as client:
            result = collect(client, sink, args.count, args.duration, args.timeout)
    finally:
        if out is not None:
            out.close()
    where = f" to {args.csv}" if args.csv not in (None, "-") else ""
    print(f"Received {result.summary()}{where}.", file=report)
    return EXIT_OK
