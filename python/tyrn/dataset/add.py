"""Adding recordings to a dataset: each one converted once, written where readers cannot see
it, then renamed into place; many at a time on the machine's cores.

A recording already in the dataset (the same flight id) is left as it is unless the new copy
holds more of it: more packets, or as many and complete where the one added was not. The
telemetry partition is published first and the flights row last, so the row is the mark that
a recording was added whole: a recording whose row is missing is converted again.
"""

from __future__ import annotations

import os
import pathlib
import shutil
from collections.abc import Callable, Iterable, Iterator
from concurrent.futures import ProcessPoolExecutor
from concurrent.futures.process import BrokenProcessPool
from dataclasses import dataclass
from typing import Any

from ..extras import require
from ..recording.columns import Recording, load
from ..recording.reader import RecordingError
from .flights import flights_table
from .identity import device_id, flight_id
from .layout import FLIGHTS, PART, TELEMETRY, clean_incoming, incoming, partition, publish, withdraw
from .telemetry import telemetry_table

ROW_GROUP_ROWS = 1 << 19  # about 524,000 packets: 9 minutes at 1 kHz (see bench/README.md)
COMPRESSION = "zstd"
PARTIAL = ".partial"  # a file still being written; renamed to its name when closed

ADDED, REPLACED, UNCHANGED, EMPTY, FAILED = "added", "replaced", "unchanged", "empty", "failed"

WriteTable = Callable[[Any, pathlib.Path], None]


class DatasetError(Exception):
    """The dataset's folder cannot be used; the message is one line for the user."""


@dataclass(frozen=True)
class Added:
    """What became of one recording."""

    source: str
    outcome: str  # ADDED, REPLACED, UNCHANGED, EMPTY or FAILED
    partition: str = ""  # relative to each table's folder
    packets: int = 0
    flights: int = 0
    damage: str | None = None  # read up to here: what the flights table flags
    error: str = ""  # FAILED: why, in one line


def _pyarrow() -> tuple[Any, Any]:
    require("numpy", "dataset", "a dataset")
    return require("pyarrow", "dataset", "a dataset"), require("pyarrow.parquet", "dataset", "a dataset")


def write_parquet(table: Any, path: pathlib.Path, row_group_rows: int = ROW_GROUP_ROWS) -> None:
    """Writes a table as one Parquet file, zstd-compressed, in row groups for scans. Floats are
    stored byte-stream split, which zstd packs well, and without dictionaries, which noisy
    readings would only overflow: less than half the size, and written several times faster
    (see bench/README.md)."""
    pyarrow, parquet = _pyarrow()
    floats = [field.name for field in table.schema if pyarrow.types.is_floating(field.type)]
    parquet.write_table(
        table,
        path,
        compression=COMPRESSION,
        row_group_size=row_group_rows,
        use_dictionary=False,
        use_byte_stream_split=floats,
    )


def _held(root: pathlib.Path, where: str, parquet: Any) -> tuple[int, bool] | None:
    """What the dataset holds of a recording: its packets and whether it was complete."""
    path = root / FLIGHTS / where / PART
    try:
        table = parquet.read_table(path, columns=["packets", "complete"])
    except (OSError, ValueError):
        return None  # none, or not whole (a reader ends up converting it again)
    if table.num_rows == 0:
        return None
    return int(table["packets"][0].as_py()), bool(table["complete"][0].as_py())


def _write_partition(root: pathlib.Path, table: Any, final: pathlib.Path, write: WriteTable) -> None:
    folder = incoming(root)
    try:
        partial = folder / (PART + PARTIAL)
        write(table, partial)
        # On the disk before its name is: after a power cut a partition is whole or absent.
        with open(partial, "rb") as written:
            os.fsync(written.fileno())
        partial.rename(folder / PART)
        publish(folder, final)
    finally:
        shutil.rmtree(folder, ignore_errors=True)  # gone when published


def add_one(root: pathlib.Path, path: str, write: WriteTable = write_parquet) -> Added:
    """Adds one recording to the dataset at `root` (which exists)."""
    pyarrow, parquet = _pyarrow()
    from ..flight import analyse  # needs numpy, checked above

    source = os.path.abspath(path)
    try:
        recording: Recording = load(path)
    except RecordingError as error:
        return Added(path, FAILED, error=str(error))
    if recording.packets == 0:
        return Added(path, EMPTY, damage=recording.damage)
    where = partition(device_id(recording), int(recording.host_time_ns[0]), flight_id(recording))
    held = _held(root, where, parquet)
    if held is not None and held >= (recording.packets, recording.complete):
        return Added(path, UNCHANGED, where, recording.packets)
    analysis = analyse(recording)
    if held is not None:
        # The row goes first, so that an add killed while the telemetry is replaced leaves
        # a recording without a row, which the next add converts again.
        withdraw(root, root / FLIGHTS / where)
    _write_partition(root, telemetry_table(recording, pyarrow), root / TELEMETRY / where, write)
    _write_partition(root, flights_table(recording, analysis, source, pyarrow), root / FLIGHTS / where, write)
    outcome = ADDED if held is None else REPLACED
    return Added(path, outcome, where, recording.packets, len(analysis.flights), recording.damage)


def prepare(root: pathlib.Path) -> None:
    """Makes the dataset's folder if need be, and clears what killed adds left in it."""
    _pyarrow()
    if root.exists() and not root.is_dir():
        raise DatasetError(f"'{root}' is not a folder: a dataset is a folder of Parquet files")
    try:
        root.mkdir(parents=True, exist_ok=True)
        clean_incoming(root)
    except OSError as error:
        raise DatasetError(f"cannot use '{root}' as a dataset: {error.strerror or error}") from None


def _add_guarded(root: pathlib.Path, path: str) -> Added:
    try:
        return add_one(root, path)
    except OSError as error:
        return Added(path, FAILED, error=f"cannot add '{path}': {error.strerror or error}")
    except Exception as error:  # noqa: BLE001 - one recording's fault must not end the others
        return Added(path, FAILED, error=f"cannot add '{path}': {type(error).__name__}: {error}")


def add(root: str | os.PathLike[str], paths: Iterable[str | os.PathLike[str]], jobs: int = 1) -> Iterator[Added]:
    """Adds recordings, `jobs` at a time in worker processes (one: here), in the order they were
    given. A recording that fails is reported and the others go on."""
    folder = pathlib.Path(root)
    prepare(folder)
    files = [os.fspath(path) for path in paths]
    if jobs <= 1 or len(files) <= 1:
        for path in files:
            yield _add_guarded(folder, path)
    else:
        with ProcessPoolExecutor(max_workers=min(jobs, len(files))) as pool:
            futures = [pool.submit(_add_guarded, folder, path) for path in files]
            try:
                for path, future in zip(files, futures):
                    try:
                        yield future.result()
                    except BrokenProcessPool:  # a worker killed (out of memory): the pool is gone
                        yield Added(path, FAILED, error=f"cannot add '{path}': a worker process ended abruptly (out of memory?); add it again")
            finally:
                # Ctrl-C, or a caller that stops reading: the pool's exit then waits only
                # for the recordings under way, not for all the others.
                for future in futures:
                    future.cancel()
    clean_incoming(folder)  # leaves no empty folder behind
