"""A recording's telemetry as the dataset's table: the host time as a UTC timestamp, then
every field of the packet with its exact value (the board's time as float64, the rest float32)."""

from __future__ import annotations

from typing import Any

from ..recording.columns import Recording
from ..recording.schema import FIELDS, HOST_TIME

TIME = "host_time"  # when the host received the packet: timestamp[ns, tz=UTC]


def telemetry_table(recording: Recording, pyarrow: Any) -> Any:
    """A pyarrow Table of the recording's packets; the columns share the recording's memory."""
    time_type = pyarrow.timestamp("ns", tz="UTC")
    # A view of the int64 nanoseconds as timestamps: the same bits, no copy.
    host_time = pyarrow.array(recording[HOST_TIME]).view(time_type)
    columns = {TIME: host_time, **{name: pyarrow.array(recording[name]) for name in FIELDS}}
    return pyarrow.table(columns)
