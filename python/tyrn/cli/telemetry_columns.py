"""The telemetry fields as columns of `tyrn stream`: short names, headings, formats, CSV text."""

from __future__ import annotations

import argparse
from dataclasses import dataclass

import tyrn_client

from .. import _native, fields

# The CSV's first column: when the host fetched the packet from the client, in Unix time.
HOST_TIME_COLUMN = "host_time_seconds"
F64_FIELDS = frozenset({"timestamp_seconds"})  # every other field is single precision


@dataclass(frozen=True)
class Column:
    key: str  # the name --fields takes
    attribute: str  # the TYRNDataPacket attribute, and the CSV heading
    heading: str  # the table's heading, with the unit
    format: str  # the table's number format

    @property
    def width(self) -> int:
        return max(len(self.heading), len(self.format.format(0.0)))

    def cell(self, packet: tyrn_client.TYRNDataPacket) -> str:
        return self.format.format(getattr(packet, self.attribute))


# The table's number format of each field, by short name; a field the library gains later
# shows in DEFAULT_FORMAT until it has its own.
DEFAULT_FORMAT = "{:9.3f}"
FORMATS = {
    "time": "{:9.3f}",
    "temp": "{:6.2f}",
    "press": "{:9.1f}",
    **{f"{kind}{axis}": "{:6.2f}" for kind in ("a", "ra") for axis in "xyz"},
    "tilt": "{:5.1f}",
    **{f"g{axis}": "{:7.1f}" for axis in "xyz"},
    **{f"m{axis}": "{:6.1f}" for axis in "xyz"},
    "alt": "{:7.1f}",
    "vz": "{:6.1f}",
    "mach": "{:5.2f}",
    **{f"q{part}": "{:6.3f}" for part in "wxyz"},
}

# In the packet's field order.
COLUMNS: tuple[Column, ...] = tuple(
    Column(field.short, field.name, field.heading, FORMATS.get(field.short, DEFAULT_FORMAT))
    for field in fields.FIELDS
)

# Fits 100 characters: time, temperature, acceleration, angular rate, magnetic field,
# altitude and tilt.
DEFAULT_KEYS = ("time", "temp", "ax", "ay", "az", "gx", "gy", "gz", "mx", "my", "mz", "alt", "tilt")

_BY_NAME = {column.attribute: column for column in COLUMNS}


def default_columns() -> list[Column]:
    return [_BY_NAME[fields.BY_NAME[key].name] for key in DEFAULT_KEYS]


def all_columns() -> list[Column]:
    return list(COLUMNS)


def field_list(text: str) -> list[Column]:
    """argparse type: comma-separated short names or attribute names, in the order given."""
    try:
        return [_BY_NAME[name] for name in fields.parse(text)]
    except ValueError as error:
        raise argparse.ArgumentTypeError(str(error)) from None


def csv_value(column: Column, packet: tyrn_client.TYRNDataPacket) -> str:
    """The value as the shortest text that reads back to exactly what the board sent."""
    value = getattr(packet, column.attribute)
    if column.attribute in F64_FIELDS:
        return repr(value)
    return _native.f32_text(value)
