"""Recordings of many boards and flights as one Parquet dataset, partitioned so that DuckDB,
Polars, pyarrow and Spark read it as it is.

    from tyrn.dataset import add, connect

    for added in add(pathlib.Path("fleet"), ["a.mcap", "b.mcap"], jobs=4):
        print(added.source, added.outcome)
    connect(pathlib.Path("fleet")).sql("SELECT device_id, max(apogee_meters) FROM flights GROUP BY 1")

Modules: layout (where each partition goes, how it is put in place), identity (the flight id
of a recording), telemetry and flights (the two tables), add (converting recordings, in
parallel), query (DuckDB with the views `telemetry` and `flights`). Needs the `dataset` extra.
"""

from .add import ADDED, EMPTY, FAILED, REPLACED, ROW_GROUP_ROWS, UNCHANGED, Added, DatasetError, add, add_one
from .layout import FLIGHTS, PART, TELEMETRY
from .query import QueryError, connect, run, scan

__all__ = [
    "ADDED",
    "EMPTY",
    "FAILED",
    "FLIGHTS",
    "PART",
    "REPLACED",
    "ROW_GROUP_ROWS",
    "TELEMETRY",
    "UNCHANGED",
    "Added",
    "DatasetError",
    "QueryError",
    "add",
    "add_one",
    "connect",
    "run",
    "scan",
]
