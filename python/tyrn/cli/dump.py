"""`tyrn dump`: a recording as CSV, JSON lines or Parquet.

CSV and JSON lines are written by tyrn._native, a block of rows at a time, each float in the
shortest text that reads back to the same value at its own width (float32 for every field
but the timestamp).
"""

from __future__ import annotations

import argparse
import sys
from collections.abc import Iterator
from contextlib import ExitStack, contextmanager
from types import ModuleType
from typing import BinaryIO

from .common import EXIT_OK, CommandError
from .recording_input import add_fields_option, add_file_argument, chosen_fields, note_state
from .. import _native
from ..extras import MissingExtra, require
from ..output_files import STANDARD_OUTPUT, check_output, check_standard_output, format_of, replacing, unwritten
from ..recording.columns import Recording
from ..recording.reader import RawRecording, RecordingError, read_batches
from ..recording.schema import COLUMNS, HOST_TIME, KINDS

FORMATS = ("csv", "jsonl", "parquet")
BLOCK_ROWS = 16384  # about 20 MB of JSON lines at most
PARQUET_ROWS = 1 << 18


def add_parsers(subparsers: argparse._SubParsersAction[argparse.ArgumentParser]) -> None:
    parser = subparsers.add_parser(
        "dump",
        help="write a recording as CSV, JSON lines or Parquet",
        description="Writes every packet of a recording, the host receive time first "
        f"({HOST_TIME}: nanoseconds since the Unix epoch), then the packet's fields. Floats "
        "are written in the shortest text that reads back to the same single-precision "
        "value. Parquet needs pyarrow (the 'analysis' extra).",
    )
    add_file_argument(parser)
    parser.add_argument(
        "--format", choices=FORMATS, help="output format (default: from OUT's extension .csv, .jsonl or .parquet, else csv)"
    )
    parser.add_argument(
        "-o", "--output", metavar="OUT", help="where to write ('-' or none: standard output); replaced only when complete"
    )
    parser.add_argument("--force", action="store_true", help="overwrite OUT if it exists")
    add_fields_option(parser, "default: all")
    parser.set_defaults(run=run)


def to_standard_output(path: str | None) -> bool:
    return path is None or path == STANDARD_OUTPUT


@contextmanager
def open_output(path: str | None, binary_format: bool) -> Iterator[BinaryIO]:
    if to_standard_output(path):
        if binary_format and sys.stdout.isatty():
            raise CommandError("Parquet is binary: give -o FILE, or send standard output to a file")
        sys.stdout.flush()
        yield sys.stdout.buffer
        sys.stdout.buffer.flush()
        return
    assert path is not None
    with replacing(path) as out:
        yield out


class TextSink:
    """CSV (with its header row) or JSON lines, a block of rows at a time."""

    def __init__(self, out: BinaryIO, names: list[str], style: str) -> None:
        self.out = out
        self.names = names
        self.style = style
        self.kinds = "".join(KINDS[COLUMNS.index(name)] for name in names)
        if style == "csv":
            out.write((",".join(names) + "\n").encode())

    def write(self, columns: list[bytearray]) -> None:
        rows = len(columns[0]) // 8  # the host time is 8 bytes a packet
        for start in range(0, rows, BLOCK_ROWS):
            stop = min(rows, start + BLOCK_ROWS)
            self.out.write(_native.format_rows(columns, self.kinds, self.names, self.style, start, stop))

    def close(self) -> None:
        pass


class ParquetSink:
    """Parquet row groups of about PARQUET_ROWS packets each."""

    def __init__(self, out: BinaryIO, names: list[str], parquet: ModuleType) -> None:
        self.names = names
        self.pending: list[list[bytearray]] = []
        self.rows = 0
        self.table_of = Recording.from_columns
        empty = self.table_of(dict(zip(names, [bytearray() for _ in names]))).to_arrow()
        self.writer = parquet.ParquetWriter(out, empty.schema)

    def write(self, columns: list[bytearray]) -> None:
        self.pending.append(columns)
        self.rows += len(columns[0]) // 8
        if self.rows >= PARQUET_ROWS:
            self.flush()

    def flush(self) -> None:
        if self.pending:
            joined = {name: bytearray().join(part[i] for part in self.pending) for i, name in enumerate(self.names)}
            self.writer.write_table(self.table_of(joined).to_arrow())
        self.pending, self.rows = [], 0

    def close(self) -> None:
        self.flush()
        self.writer.close()


def parquet_module() -> ModuleType:
    try:
        require("numpy", "analysis", "Parquet output")
        return require("pyarrow.parquet", "analysis", "Parquet output")
    except MissingExtra as missing:
        raise CommandError(str(missing)) from None


def run(args: argparse.Namespace) -> int:
    if to_standard_output(args.output):
        check_standard_output(sys.stdout, inputs=[args.file])
    else:
        check_output(args.output, inputs=[args.file], force=args.force)
    style = format_of(args.output, args.format, FORMATS, default="csv")
    parquet = parquet_module() if style == "parquet" else None  # before the file is read
    names = [HOST_TIME, *chosen_fields(args.fields)]
    picked = [COLUMNS.index(name) for name in names]
    info = RawRecording(args.file)
    try:
        with ExitStack() as stack:
            sink: TextSink | ParquetSink | None = None

            def open_sink() -> TextSink | ParquetSink:
                # Only once the file proved to be a recording: a bad one leaves no output.
                out = stack.enter_context(open_output(args.output, parquet is not None))
                return ParquetSink(out, names, parquet) if parquet is not None else TextSink(out, names, style)

            try:
                for batch in read_batches(args.file, info):
                    sink = sink or open_sink()
                    sink.write([batch[i] for i in picked])
            except (RecordingError, MissingExtra) as error:
                raise CommandError(str(error)) from None
            (sink or open_sink()).close()
    except OSError as error:
        if to_standard_output(args.output):
            raise
        raise unwritten(args.output, error) from None
    note_state(info)
    return EXIT_OK
