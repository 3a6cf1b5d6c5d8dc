"""SQL over a dataset through DuckDB, with the views `telemetry` and `flights` defined."""

from __future__ import annotations

import os
import pathlib
from collections.abc import Iterator
from typing import Any

from ..extras import require
from .layout import FLIGHTS, TELEMETRY

VIEWS = (TELEMETRY, FLIGHTS)
# The partition keys' types, stated rather than guessed from the values.
HIVE_TYPES = "{'device_id': VARCHAR, 'date': DATE, 'flight_id': VARCHAR}"


class QueryError(Exception):
    """The query or the dataset cannot be read; the message is one line for the user."""


def _first_line(error: Exception) -> str:
    # DuckDB's messages go on with the statement and a caret under the fault.
    lines = str(error).strip().splitlines()
    return lines[0] if lines else type(error).__name__


def _literal(text: str) -> str:
    return "'" + text.replace("'", "''") + "'"


def scan(root: pathlib.Path, table: str) -> str:
    """DuckDB's reading of one table of the dataset, as SQL."""
    files = _literal(str(root / table / "**" / "*.parquet"))
    return f"read_parquet({files}, hive_partitioning = true, hive_types = {HIVE_TYPES})"


def connect(root: str | os.PathLike[str]) -> Any:
    """An in-memory DuckDB connection whose views `telemetry` and `flights` read the dataset."""
    root = pathlib.Path(root)
    duckdb = require("duckdb", "dataset", "tyrn dataset query")
    if not root.is_dir():
        raise QueryError(f"'{root}' is not a dataset folder")
    if not any((root / FLIGHTS).glob("**/*.parquet")):
        raise QueryError(f"'{root}' holds no recordings yet: add some with tyrn dataset add")
    connection = duckdb.connect()
    try:
        for view in VIEWS:
            connection.execute(f"CREATE VIEW {view} AS SELECT * FROM {scan(root, view)}")
    except duckdb.Error as error:  # a table's folder emptied by hand, or a file that is no Parquet
        raise QueryError(f"cannot read the dataset in '{root}': {_first_line(error)}") from None
    return connection


def run(connection: Any, sql: str) -> Any | None:
    """The result of `sql` as a pyarrow RecordBatchReader, which keeps every value's type
    (nanoseconds, float32); None for a statement that gives no rows."""
    duckdb = require("duckdb", "dataset", "tyrn dataset query")
    try:
        relation = connection.sql(sql)
        if relation is None:
            return None
        return _Batches(relation.to_arrow_reader(), duckdb.Error)
    except duckdb.Error as error:
        raise QueryError(_first_line(error)) from None


class _Batches:
    """The result's batches; an error found while running the query is a QueryError too."""

    def __init__(self, reader: Any, error: type[Exception]) -> None:
        self.schema = reader.schema
        self._reader = reader
        self._error = error

    def __iter__(self) -> Iterator[Any]:
        try:
            yield from self._reader
        except self._error as error:
            raise QueryError(_first_line(error)) from None
