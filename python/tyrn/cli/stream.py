"""`tyrn stream`: telemetry as a live table, as lines, or as CSV."""

from __future__ import annotations

import argparse
import csv
import sys
import time
from collections import deque
from collections.abc import Callable
from dataclasses import dataclass
from typing import IO, Protocol

import tyrn_client

from ..signals import StopSignals
from ..telemetry import LinkBatches
from .common import (
    EXIT_OK,
    CommandError,
    add_port_options,
    non_negative_float,
    open_board,
    positive_float,
    positive_int,
)
from .display import LiveTable, ProgressDisplay, is_terminal, plain_row
from .endings import board_lost, say, stopped
from .telemetry_columns import (
    DEFAULT_KEYS,
    HOST_TIME_COLUMN,
    Column,
    all_columns,
    csv_value,
    default_columns,
    field_list,
)


Packet = tyrn_client.TYRNDataPacket


def add_parsers(subparsers: argparse._SubParsersAction[argparse.ArgumentParser]) -> None:
    parser = subparsers.add_parser(
        "stream",
        help="show telemetry or save it as CSV",
        description="Shows the board's telemetry until COUNT packets arrived, SECONDS passed, "
        "or Ctrl-C: on a terminal as a table that refreshes in place, otherwise as one line per "
        "packet, or as CSV. The table's default fields fit 100 characters: "
        f"{','.join(DEFAULT_KEYS)}.",
    )
    add_port_options(parser)
    parser.add_argument("--count", type=positive_int, metavar="N", help="stop after N packets")
    parser.add_argument(
        "--duration", type=non_negative_float, metavar="SECONDS", help="stop after this long"
    )
    parser.add_argument(
        "--fields",
        type=field_list,
        metavar="A,B,...",
        help="the fields to show or save, by short name (time, temp, press, ax, ay, az, rax, "
        "ray, raz, tilt, gx, gy, gz, mx, my, mz, alt, vz, mach, qw, qx, qy, qz) or attribute "
        "name (default: the table's fields, or every field in CSV)",
    )
    parser.add_argument(
        "--every",
        type=positive_float,
        metavar="SECONDS",
        help="print one line with the latest packet per interval instead of the table",
    )
    parser.add_argument(
        "--csv",
        metavar="FILE",
        help="write CSV ('-' for standard output): the host's time of arrival (Unix seconds), "
        "then one column per field, each in the shortest text that reads back to the value sent",
    )
    parser.set_defaults(run=run)


@dataclass
class StreamResult:
    packets: int = 0
    seconds: float = 0.0
    first_stamp: float | None = None  # the board's timestamps of the first and last packet
    last_stamp: float | None = None
    failure: OSError | None = None  # the link's failure that ended the run, if one did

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


class Sink(Protocol):
    """Where the packets go; called after every poll, with the packets it found (maybe none)."""

    def __call__(self, batch: list[Packet], host_time: float, result: StreamResult) -> None: ...


class LineSink:
    """A heading, then one line per packet."""

    def __init__(self, out: IO[str], columns: list[Column]) -> None:
        self.out = out
        self.columns = columns
        self.widths = [column.width for column in columns]
        out.write(plain_row([column.heading for column in columns], self.widths) + "\n")

    def line(self, packet: Packet) -> str:
        return plain_row([column.cell(packet) for column in self.columns], self.widths)

    def __call__(self, batch: list[Packet], host_time: float, result: StreamResult) -> None:
        for packet in batch:
            self.out.write(self.line(packet) + "\n")
        if batch:
            self.out.flush()


class EverySink(LineSink):
    """A heading, then a line with the latest packet once per `every` seconds of host time."""

    def __init__(self, out: IO[str], columns: list[Column], every: float) -> None:
        super().__init__(out, columns)
        self.every = every
        self.due: float | None = None
        self.latest: Packet | None = None

    def __call__(self, batch: list[Packet], host_time: float, result: StreamResult) -> None:
        if batch:
            self.latest = batch[-1]
        if self.latest is None:
            return
        if self.due is None:
            self.due = host_time
        if host_time >= self.due:
            self.out.write(self.line(self.latest) + "\n")
            self.out.flush()
            # Catch up after a stall without printing the lines it missed.
            while self.due <= host_time:
                self.due += self.every


class TableSink:
    """The latest packets as a table refreshing in place, with the count and rate beneath."""

    def __init__(self, table: LiveTable, columns: list[Column]) -> None:
        self.table = table
        self.columns = columns
        self.rows: deque[list[str]] = deque(maxlen=table.max_rows)

    def __call__(self, batch: list[Packet], host_time: float, result: StreamResult) -> None:
        self.rows.extend([column.cell(packet) for column in self.columns] for packet in batch)
        self.table.show(list(self.rows), f"{result.summary()}; Ctrl-C stops")

    def finish(self, result: StreamResult) -> None:
        """The last packets and the final count, whatever the redraw rate allowed before."""
        self.table.show(list(self.rows), result.summary(), force=True)


class CsvSink:
    """The host's time of arrival, then the chosen fields; one row per packet."""

    def __init__(self, out: IO[str], columns: list[Column], progress: ProgressDisplay | None) -> None:
        self.columns = columns
        self.out = out
        self.writer = csv.writer(out, lineterminator="\n")
        self.writer.writerow([HOST_TIME_COLUMN, *(column.attribute for column in columns)])
        self.progress = progress

    def __call__(self, batch: list[Packet], host_time: float, result: StreamResult) -> None:
        arrived = f"{host_time:.6f}"
        for packet in batch:
            self.writer.writerow([arrived, *(csv_value(column, packet) for column in self.columns)])
        if self.progress is not None:
            self.progress.update(result.seconds, f"{result.summary()}; Ctrl-C stops")


def collect(
    client: tyrn_client.TYRNClient,
    sink: Sink,
    count: int | None,
    duration: float | None,
    first_packet_timeout: float,
    signals: StopSignals,
    *,
    clock: Callable[[], float] = time.monotonic,
    wall_clock: Callable[[], float] = time.time,
) -> StreamResult:
    """Hands packets to `sink` until the count or the duration is reached, a stop signal
    comes, or the link fails (kept in the result).

    Raises CommandError when no packet arrives within first_packet_timeout seconds.
    """
    result = StreamResult()
    start = clock()
    polls = LinkBatches(client, sleep=signals.wait_for)
    for batch in polls:
        if count is not None:
            batch = batch[: count - result.packets]
        result.seconds = clock() - start
        if batch:
            if result.first_stamp is None:
                result.first_stamp = batch[0].timestamp_seconds
            result.last_stamp = batch[-1].timestamp_seconds
            result.packets += len(batch)
        sink(batch, wall_clock(), result)
        if count is not None and result.packets >= count:
            break
        if duration is not None and result.seconds >= duration:
            break
        if signals.received is not None:
            break
        if result.packets == 0 and result.seconds > first_packet_timeout:
            raise CommandError(f"no telemetry arrived within {first_packet_timeout:g} s")
    result.failure = polls.failure
    result.seconds = clock() - start
    return result


def run(args: argparse.Namespace) -> int:
    out: IO[str] | None = None
    signals = StopSignals()
    columns: list[Column] = args.fields or (all_columns() if args.csv else default_columns())
    try:
        if args.csv is not None:
            if args.csv == "-":
                target, report = sys.stdout, sys.stderr
            else:
                try:
                    out = target = open(args.csv, "w", newline="")
                except OSError as error:
                    raise CommandError(f"cannot write '{args.csv}': {error.strerror}") from None
                report = sys.stdout
            # A terminal that receives the report shows how the recording is going.
            progress = ProgressDisplay(report, args.duration, plain_seconds=None)
            with signals, progress, open_board(args.port, args.baud) as client:
                sink = CsvSink(target, columns, progress if progress.terminal else None)
                result = collect(client, sink, args.count, args.duration, args.timeout, signals)
        elif args.every is not None or not is_terminal(sys.stdout):
            lines = EverySink(sys.stdout, columns, args.every) if args.every else LineSink(sys.stdout, columns)
            report = sys.stdout
            with signals, open_board(args.port, args.baud) as client:
                result = collect(client, lines, args.count, args.duration, args.timeout, signals)
        else:
            report = sys.stdout
            with LiveTable(sys.stdout, [c.heading for c in columns], [c.width for c in columns]) as table:
                with signals, open_board(args.port, args.baud) as client:
                    shown = TableSink(table, columns)
                    result = collect(client, shown, args.count, args.duration, args.timeout, signals)
                shown.finish(result)
    finally:
        if out is not None:
            out.close()
    where = f" to {args.csv}" if args.csv not in (None, "-") else ""
    say(f"Received {result.summary()}{where}.", report)
    if result.failure is not None:
        raise board_lost(args.port, result.failure)
    return stopped(signals.received, report) or EXIT_OK
