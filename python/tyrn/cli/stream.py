"""`tyrn stream`: telemetry as a live table, as lines, or as CSV."""

from __future__ import annotations

import argparse
import csv
import io
import sys
import time
from collections import deque
from collections.abc import Callable
from contextlib import ExitStack
from dataclasses import dataclass, field
from typing import IO, Protocol

import tyrn_client

from .. import fields
from ..output_files import STANDARD_OUTPUT, check_output, open_new_regular
from ..signals import StopSignals
from ..telemetry import LinkBatches, PacketSource, QueuedBefore, Tally
from .common import (
    EXIT_OK,
    CommandError,
    add_port_options,
    open_board,
    positive_float,
    positive_int,
)
from .display import LiveTable, ProgressDisplay, is_terminal, make_console, plain_row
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
        "--duration", type=positive_float, metavar="SECONDS", help="stop after this long"
    )
    parser.add_argument(
        "--fields",
        type=field_list,
        metavar="A,B,...",
        help=f"the fields to show or save, by short name ({', '.join(f.short for f in fields.FIELDS)}) "
        "or attribute name (default: the table's fields, or every field in CSV)",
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
    parser.add_argument("--force", action="store_true", help="overwrite the --csv FILE if it exists")
    parser.set_defaults(run=run)


@dataclass
class StreamResult:
    tally: Tally = field(default_factory=Tally)
    seconds: float = 0.0  # by the host's clock, since the port opened
    stale: int = 0  # packets dropped because they queued before the command began
    failure: OSError | None = None  # the link's failure that ended the run, if one did

    @property
    def packets(self) -> int:
        return self.tally.packets

    def summary(self) -> str:
        return self.tally.summary(self.seconds)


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

    def __init__(self, table: LiveTable, columns: list[Column], left_out: list[Column]) -> None:
        self.table = table
        self.columns = columns
        self.rows: deque[list[str]] = deque(maxlen=table.max_rows)
        names = ", ".join(column.key for column in left_out)
        self.note = f" ({names} left out: the terminal is too narrow)" if left_out else ""

    def __call__(self, batch: list[Packet], host_time: float, result: StreamResult) -> None:
        self.rows.extend([column.cell(packet) for column in self.columns] for packet in batch)
        self.table.show(list(self.rows), f"{result.summary()}{self.note}; Ctrl-C stops")

    def finish(self, result: StreamResult) -> None:
        """The last packets and the final count, whatever the redraw rate allowed before."""
        self.table.show(list(self.rows), f"Received {result.summary()}.{self.note}", force=True)


def fitting_columns(columns: list[Column], width: int) -> tuple[list[Column], list[Column]]:
    """The columns that fit side by side in `width` characters, in order, and those left
    out; a value is never cut, so a column that does not fit whole is not shown."""
    shown: list[Column] = []
    used = 0
    for index, column in enumerate(columns):
        needed = column.width + 1  # one space before each column
        if used + needed > width and shown:
            return shown, columns[index:]
        shown.append(column)
        used += needed
    return shown, []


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
    client: PacketSource,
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

    What queued in the port before the call is dropped (see QueuedBefore), so the count, the
    time and the rate all describe this run. Raises CommandError when no packet arrives
    within first_packet_timeout seconds.
    """
    result = StreamResult()
    start = clock()
    fresh = QueuedBefore(start, clock)
    polls = LinkBatches(client, sleep=signals.wait_for)
    for polled in polls:
        batch = fresh(polled)
        result.stale = fresh.dropped
        if count is not None:
            batch = batch[: count - result.packets]
        result.seconds = clock() - start
        result.tally.add(batch)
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
    columns: list[Column] = args.fields or (all_columns() if args.csv else default_columns())
    to_file = args.csv not in (None, STANDARD_OUTPUT)
    if to_file:
        check_output(args.csv, force=args.force)
    elif args.force:
        raise CommandError("--force is for --csv FILE")
    # Nothing is shown or made before the port opened: a port that fails leaves no table
    # heading on the screen and no empty CSV file.
    signals = StopSignals()
    with signals, open_board(args.port, args.baud) as client:
        if args.csv is not None:
            result = to_csv(client, args, columns, signals)
        elif args.every is not None or not is_terminal(sys.stdout):
            lines = EverySink(sys.stdout, columns, args.every) if args.every else LineSink(sys.stdout, columns)
            result = collect(client, lines, args.count, args.duration, args.timeout, signals)
        else:
            # The table's last frame stays on the screen with the summary as its status line.
            result = as_table(client, args, columns, signals)
    report = sys.stderr if args.csv == STANDARD_OUTPUT else sys.stdout
    if args.csv is not None or args.every is not None or not is_terminal(sys.stdout):
        where = f"; written to {args.csv}" if to_file else ""
        say(f"Received {result.summary()}{where}.", report)
    if result.failure is not None:
        raise board_lost(args.port, result.failure)
    return stopped(signals.received, report) or EXIT_OK


def to_csv(
    client: tyrn_client.TYRNClient, args: argparse.Namespace, columns: list[Column], signals: StopSignals
) -> StreamResult:
    """The rows to the --csv file (written in place, so a killed command keeps what came)
    or to standard output, with a progress bar when a terminal sees the report."""
    with ExitStack() as stack:
        if args.csv == STANDARD_OUTPUT:
            target, report = sys.stdout, sys.stderr
        else:
            binary = stack.enter_context(open_new_regular(args.csv, force=args.force))
            target = stack.enter_context(io.TextIOWrapper(binary, newline=""))
            report = sys.stdout
        progress = stack.enter_context(ProgressDisplay(report, args.duration, plain_seconds=None))
        sink = CsvSink(target, columns, progress if progress.terminal else None)
        return collect(client, sink, args.count, args.duration, args.timeout, signals)


def as_table(
    client: tyrn_client.TYRNClient, args: argparse.Namespace, columns: list[Column], signals: StopSignals
) -> StreamResult:
    shown, left_out = fitting_columns(columns, make_console(sys.stdout).width)
    with LiveTable(sys.stdout, [c.heading for c in shown], [c.width for c in shown]) as table:
        sink = TableSink(table, shown, left_out)
        result = collect(client, sink, args.count, args.duration, args.timeout, signals)
        sink.finish(result)
    return result
