"""Recordings and packet lists as numpy columns, and from there as pandas or pyarrow tables.

    from tyrn.recording import load

    recording = load("flight.mcap")
    recording["pressure_pascals"]      # numpy float32 array, one value per packet
    recording.host_time_ns             # numpy int64: when the host received each packet
    frame = recording.to_pandas()      # needs pandas
    table = recording.to_arrow()       # needs pyarrow

numpy, pandas and pyarrow come with the `analysis` extra.
"""

from __future__ import annotations

import os
from collections.abc import Iterable, Iterator, Mapping
from typing import TYPE_CHECKING, Any

import tyrn_client

from .. import _native
from ..extras import require
from .reader import RawRecording, read_recording
from .schema import COLUMNS, FIELDS, HOST_TIME, KINDS

if TYPE_CHECKING:
    import numpy as np
    import numpy.typing as npt

    Column = npt.NDArray[Any]

_DTYPES = {"q": "int64", "d": "float64", "f": "float32"}


def _numpy() -> Any:
    return require("numpy", "analysis", "loading telemetry into columns")


def _as_arrays(names: Iterable[str], kinds: str, buffers: Iterable[bytearray]) -> dict[str, Column]:
    numpy = _numpy()
    # frombuffer shares the bytearray's memory (writable, no copy).
    return {
        name: numpy.frombuffer(buffer, dtype=_DTYPES[kind])
        for name, kind, buffer in zip(names, kinds, buffers, strict=True)
    }


def packets_to_columns(packets: Iterable[tyrn_client.TYRNDataPacket]) -> dict[str, Column]:
    """The packets' fields as numpy arrays, in TYRNDataPacket.__struct_fields__ order: the
    timestamp as float64, every other field as float32, each value exactly as the packet holds it.

    Packets of tyrn_client are read in C++ straight from the objects (a million in well under
    a second); any other object with the same attributes is read through them.
    """
    numpy = _numpy()
    del numpy  # imported first so a missing numpy is reported before the work
    return _as_arrays(FIELDS, KINDS[1:], _native.packet_columns(packets))


class Recording(Mapping[str, "Column"]):
    """A loaded recording: one numpy array per column (schema.COLUMNS: the host receive time,
    then the packet's fields), the metadata records, and whether the file was whole: `complete`
    only for a file its recorder finished with nothing in it damaged, `damaged` the ranges that
    were not.
    """

    def __init__(self, raw: RawRecording) -> None:
        self.path = raw.path
        kinds = [KINDS[COLUMNS.index(name)] for name in raw.columns]
        self.columns: dict[str, Column] = _as_arrays(raw.columns, "".join(kinds), raw.columns.values())
        self.metadata = raw.metadata
        self.complete = raw.complete  # finished by its recorder, and nothing in it damaged
        self.damaged = raw.damaged  # every damaged range, in file order
        self.damage = raw.damage  # the same in one line, or None
        self.other_messages = raw.other_messages
        self.raw = raw

    @classmethod
    def from_columns(cls, columns: dict[str, bytearray], path: str = "") -> Recording:
        """A recording of raw columns (any of schema.COLUMNS, in that order)."""
        names = [name for name in COLUMNS if name in columns]
        return cls(RawRecording(path, {name: columns[name] for name in names}, packets=len(columns[HOST_TIME]) // 8))

    def __getitem__(self, name: str) -> Column:
        return self.columns[name]

    def __iter__(self) -> Iterator[str]:
        return iter(self.columns)

    def __len__(self) -> int:
        return len(self.columns)

    @property
    def packets(self) -> int:
        return self.raw.packets

    @property
    def host_time_ns(self) -> Column:
        return self.columns[HOST_TIME]

    def __repr__(self) -> str:
        state = "complete" if self.complete else "damaged" if self.damaged else "incomplete"
        return f"<Recording '{self.path}': {self.packets:,} packets, {state}>"

    def to_pandas(self) -> Any:
        """A pandas DataFrame with one column per recording column (needs pandas)."""
        pandas = require("pandas", "analysis", "a pandas DataFrame")
        return pandas.DataFrame(self.columns, copy=False)

    def to_arrow(self) -> Any:
        """A pyarrow Table with one column per recording column, the metadata as the
        schema's metadata (needs pyarrow)."""
        pyarrow = require("pyarrow", "analysis", "a pyarrow Table")
        metadata = {name: repr(values) for name, values in self.metadata.items()}
        return pyarrow.table(dict(self.columns), metadata=metadata or None)


def load(path: str | os.PathLike[str]) -> Recording:
    """Loads a recording made by `tyrn record` (see tyrn.recording.reader.read_recording for
    what an unfinished or damaged file gives). Raises RecordingError for a file that is not a
    recording, MissingExtra when numpy is not installed.
    """
    _numpy()
    return Recording(read_recording(path))
