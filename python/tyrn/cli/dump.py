"""`tyrn dump`: a recording as CSV, JSON lines or Parquet.

CSV and JSON lines are written by tyrn._native, a block of rows at a time, each float in the
shortest text that reads back to the same value at its own width (float32 for every field
but the timestamp).
"""

from __future__ import annotations

import argparse
import os
import sys
from collections.abc import Iterator
from contextlib import contextmanager
from types import ModuleType
from typing import BinaryIO

from .common import EXIT_OK, CommandError
from .recording_input import add_fields_option, add_file_argument, chosen_fields, read
from .. import _native
from ..extras import MissingExtra, require
from ..recording.columns import Recording
from ..recording.reader import RawRecording
from ..recording.schema import COLUMNS, HOST_TIME, KINDS

FORMATS = ("csv", "jsonl", "parquet")
BLOCK_ROWS = 16384  # about 20 MB of JSON lines at most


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
        "--format", choices=FORMATS, help="output format (default: from OUT's extension, else csv)"
    )
    parser.add_argument("-o", "--output", metavar="OUT", help="where to write (default: standard output)")
    add_fields_option(parser, "default: all")
    parser.set_defaults(run=run)


def output_format(args: argparse.Namespace) -> str:
    if args.format is not None:
        return str(args.format)
    if args.output is not None:
        extension: str = os.path.splitext(args.output)[1].lower().lstrip(".")
        if extension in FORMATS:
            return extension
    return "csv"


@contextmanager
def open_output(path: str | None, binary_format: bool) -> Iterator[BinaryIO]:
    if path is None or path == "-":
        if binary_format and sys.stdout.isatty():
            raise CommandError("Parquet is binary: give -o FILE, or send standard output to a file")
        sys.stdout.flush()
        yield sys.stdout.buffer
        sys.stdout.buffer.flush()
        return
    try:
        out = open(path, "wb")
    except OSError as error:
        raise CommandError(f"cannot write '{path}': {error.strerror or error}") from None
    with out:
        yield out


def write_text(raw: RawRecording, names: list[str], style: str, out: BinaryIO) -> None:
    kinds = "".join(KINDS[COLUMNS.index(name)] for name in names)
    columns = [raw.columns[name] for name in names]
    if style == "csv":
        out.write((",".join(names) + "\n").encode())
    for start in range(0, raw.packets, BLOCK_ROWS):
        stop = min(raw.packets, start + BLOCK_ROWS)
        out.write(_native.format_rows(columns, kinds, names, style, start, stop))


def parquet_module() -> ModuleType:
    try:
        require("numpy", "analysis", "Parquet output")
        return require("pyarrow.parquet", "analysis", "Parquet output")
    except MissingExtra as missing:
        raise CommandError(str(missing)) from None


def write_parquet(raw: RawRecording, names: list[str], out: BinaryIO) -> None:
    parquet = parquet_module()
    parquet.write_table(Recording(raw).to_arrow().select(names), out)


def run(args: argparse.Namespace) -> int:
    style = output_format(args)
    if style == "parquet":
        parquet_module()  # before the file is read
    raw = read(args.file, need_packets=False)
    names = [HOST_TIME, *chosen_fields(args.fields)]
    with open_output(args.output, style == "parquet") as out:
        if style == "parquet":
            write_parquet(raw, names, out)
        else:
            write_text(raw, names, style, out)
    return EXIT_OK
