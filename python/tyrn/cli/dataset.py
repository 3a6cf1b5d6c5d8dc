"""`tyrn dataset add DIR FILE...` and `tyrn dataset query DIR SQL`: recordings of many boards
and flights as one partitioned Parquet dataset, and SQL over it through DuckDB."""

from __future__ import annotations

import argparse
import csv
import datetime
import decimal
import json
import math
import os
import pathlib
import sys
from types import ModuleType
from typing import Any

from .common import EXIT_FAILURE, EXIT_OK, CommandError, positive_int
from .display import make_console
from ..extras import MissingExtra, require

def add_parsers(subparsers: argparse._SubParsersAction[argparse.ArgumentParser]) -> None:
    parser = subparsers.add_parser(
        "dataset",
        help="recordings of many boards and flights as one Parquet dataset, and SQL over it",
        description="Keeps recordings as a Parquet dataset partitioned by device, date and "
        "flight, with a table of the flights beside it, which DuckDB, Polars, pyarrow and "
        "Spark read as it is. Needs the 'dataset' extra.",
    )
    commands = parser.add_subparsers(dest="dataset_command", metavar="ACTION", required=True)
    add = commands.add_parser(
        "add",
        help="convert recordings into the dataset",
        description="Converts each recording once: its telemetry to "
        "DIR/telemetry/device_id=.../date=.../flight_id=.../part-0.parquet and its flights to "
        "DIR/flights/ under the same keys. A recording already there is left as it is; a "
        "damaged one is added up to its damage and flagged.",
    )
    add.add_argument("dir", metavar="DIR", help="the dataset's folder (made if missing)")
    add.add_argument("files", metavar="FILE", nargs="+", help="recordings (.mcap) to add")
    add.add_argument(
        "-j", "--jobs", type=positive_int, default=os.cpu_count() or 1,
        help="recordings converted at once (default: the machine's cores)",
    )
    add.set_defaults(run=run_add)
    query = commands.add_parser(
        "query",
        help="run SQL over the dataset through DuckDB",
        description="Runs SQL through DuckDB with the views 'telemetry' and 'flights' defined "
        "over the dataset, and prints the result as a table, CSV or JSON lines.",
    )
    query.add_argument("dir", metavar="DIR", help="the dataset's folder")
    query.add_argument("sql", metavar="SQL", help="the query, e.g. \"SELECT count(*) FROM telemetry\"")
    style = query.add_mutually_exclusive_group()
    style.add_argument("--csv", dest="style", action="store_const", const="csv", help="print CSV with a header row")
    style.add_argument("--json", dest="style", action="store_const", const="json", help="print one JSON object a row")
    query.set_defaults(run=run_query, style="table")


def _domain(*modules: str) -> ModuleType:
    """tyrn.dataset, once the modules it needs proved to be installed."""
    try:
        for module in ("numpy", "pyarrow", *modules):
            require(module, "dataset", "tyrn dataset")
    except MissingExtra as missing:
        raise CommandError(str(missing)) from None
    from .. import dataset

    return dataset


def _outcome_line(added: Any, domain: ModuleType) -> str:
    counts = f"{added.packets:,} packets, {added.flights} flight{'s' if added.flights != 1 else ''}"
    damage = f" up to its damage ({added.damage})" if added.damage else ""
    if added.outcome in (domain.ADDED, domain.REPLACED):
        verb = "Added" if added.outcome == domain.ADDED else "Replaced by the longer copy"
        return f"{verb} {added.source}{damage}: {counts} in {added.partition}"
    if added.outcome == domain.UNCHANGED:
        return f"Unchanged {added.source}: already in the dataset ({added.partition})"
    return f"Skipped {added.source}: it holds no packets"


def run_add(args: argparse.Namespace) -> int:
    domain = _domain("mcap")
    root = pathlib.Path(args.dir)
    failed = 0
    try:
        for added in domain.add(root, args.files, jobs=args.jobs):
            if added.outcome == domain.FAILED:
                failed += 1
                print(f"tyrn: {added.error}", file=sys.stderr)
            else:
                print(_outcome_line(added, domain), flush=True)
    except domain.DatasetError as error:
        raise CommandError(str(error)) from None
    return EXIT_FAILURE if failed else EXIT_OK


def _cells(column: Any, pyarrow: Any, numpy: Any) -> list[Any]:
    """A result column as Python values that print exactly: times in ISO 8601 to the
    nanosecond, a float32 as the shortest text that reads back to it, NULL as None."""
    kind = column.type
    if pyarrow.types.is_timestamp(kind):
        texts = numpy.datetime_as_string(column.to_numpy(zero_copy_only=False), timezone="UTC" if kind.tz else "naive")
        return [None if text == "NaT" else text for text in texts]
    if pyarrow.types.is_float32(kind):
        return [None if value is None else str(numpy.float32(value)) for value in column.to_pylist()]
    return list(column.to_pylist())


def _plain(value: Any) -> Any:
    """A value of a nested or exotic type, for JSON."""
    if isinstance(value, (datetime.date, datetime.time)):
        return value.isoformat()
    if isinstance(value, bytes):
        return value.hex()
    if isinstance(value, decimal.Decimal):
        return float(value)
    return str(value)


def _json_value(value: Any, float_text: bool) -> Any:
    if float_text and value is not None:
        value = float(value)
    if isinstance(value, float) and not math.isfinite(value):
        return None  # JSON has no NaN or infinity
    return value


def run_query(args: argparse.Namespace) -> int:
    domain = _domain("duckdb")
    pyarrow, numpy = require("pyarrow", "dataset", "tyrn dataset"), require("numpy", "dataset", "tyrn dataset")
    try:
        result = domain.run(domain.connect(pathlib.Path(args.dir)), args.sql)
        if result is None:
            return EXIT_OK
        names = list(result.schema.names)
        floats = [pyarrow.types.is_float32(kind) for kind in result.schema.types]
        if args.style == "csv":
            out = csv.writer(sys.stdout, lineterminator="\n")
            out.writerow(names)
        table: list[list[str]] = []
        for batch in result:
            columns = [_cells(column, pyarrow, numpy) for column in batch.columns]
            for row in zip(*columns):
                if args.style == "csv":
                    out.writerow("" if cell is None else cell for cell in row)
                elif args.style == "json":
                    values = (_json_value(cell, flag) for cell, flag in zip(row, floats))
                    print(json.dumps(dict(zip(names, values)), default=_plain))
                else:
                    table.append(["NULL" if cell is None else str(cell) for cell in row])
        if args.style == "table":
            _print_table(names, table)
    except domain.QueryError as error:
        raise CommandError(str(error)) from None
    return EXIT_OK


def _print_table(names: list[str], rows: list[list[str]]) -> None:
    from rich.table import Table

    table = Table(box=None, show_edge=False, pad_edge=False, padding=(0, 0, 0, 2))
    for name in names:
        table.add_column(name, overflow="fold")
    for row in rows:
        table.add_row(*row)
    make_console(sys.stdout).print(table)
