"""The telemetry fields as columns of `tyrn stream`: short names, headings, formats, CSV text."""

from __future__ import annotations

import argparse
from dataclasses import dataclass

import tyrn_client

from .. import _native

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


def _axes(key: str, attribute: str, unit: str, fmt: str) -> tuple[Column, ...]:
    return tuple(
        Column(key.format(axis), attribute.format(axis), f"{key.format(axis)} {unit}", fmt) for axis in "xyz"
    )


# In the packet's field order.
COLUMNS: tuple[Column, ...] = (
    Column("time", "timestamp_seconds", "time s", "{:9.3f}"),
    Column("temp", "temperature_celsius", "temp C", "{:6.2f}"),
    Column("press", "pressure_pascals", "press Pa", "{:9.1f}"),
    *_axes("a{}", "raw_acceleration_{}_gs", "g", "{:6.2f}"),
    *_axes("ra{}", "raw_rotated_acceleration_{}_gs", "g", "{:6.2f}"),
    Column("tilt", "est_tilt_angle_degrees", "tilt", "{:5.1f}"),
    *_axes("g{}", "raw_angular_rate_{}_deg_per_s", "dps", "{:7.1f}"),
    *_axes("m{}", "magnetic_field_{}_microteslas", "uT", "{:6.1f}"),
    Column("alt", "est_position_z_meters", "alt m", "{:7.1f}"),
    Column("vz", "est_velocity_z_meters_per_s", "vz m/s", "{:6.1f}"),
    Column("mach", "est_mach_number", "mach", "{:5.2f}"),
    *(Column(f"q{part}", f"est_quaternion_{part}", f"q{part}", "{:6.3f}") for part in "wxyz"),
)

# Fits 100 characters: time, temperature, acceleration, angular rate, magnetic field,
# altitude and tilt.
DEFAULT_KEYS = ("time", "temp", "ax", "ay", "az", "gx", "gy", "gz", "mx", "my", "mz", "alt", "tilt")

_BY_NAME = {name: column for column in COLUMNS for name in (column.key, column.attribute)}


def default_columns() -> list[Column]:
    return [_BY_NAME[key] for key in DEFAULT_KEYS]


def all_columns() -> list[Column]:
    return list(COLUMNS)


def field_list(text: str) -> list[Column]:
    """argparse type: comma-separated short names or attribute names, in the order given."""
    names = [name.strip() for name in text.split(",")]
    if not any(names):
        raise argparse.ArgumentTypeError("needs at least one field name")
    unknown = [name for name in names if name not in _BY_NAME]
    if unknown:
        raise argparse.ArgumentTypeError(
            f"unknown field '{unknown[0]}'; the fields are {', '.join(column.key for column in COLUMNS)}"
        )
    return [_BY_NAME[name] for name in names]


def csv_value(column: Column, packet: tyrn_client.TYRNDataPacket) -> str:
    """The value as the shortest text that reads back to exactly what the board sent."""
    value = getattr(packet, column.attribute)
    if column.attribute in F64_FIELDS:
        return repr(value)
    return _native.f32_text(value)
