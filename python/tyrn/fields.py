"""The telemetry packet's fields: their short names, units, labels and flight plots.

The facts come from the library's own field table (through `tyrn._native`), so they are
written once for the C++ record, the Python attributes and every command. Every command
that takes --fields reads names through `parse`, so a field has the same short name (`alt`)
and long name (`est_position_z_meters`, the TYRNDataPacket attribute) everywhere, and every
heading and axis takes its unit from here.

Units are ASCII ("uT", "deg", "dps", "C"): they read the same in any terminal, code page and
CSV heading, and a column's width is its number of characters.
"""

from __future__ import annotations

import math
from dataclasses import dataclass

import tyrn_client

from . import _native


@dataclass(frozen=True)
class Field:
    name: str  # the TYRNDataPacket attribute
    short: str
    unit: str  # "" for a pure number (Mach, the quaternion)
    label: str
    plot: str  # the key of the flight plot that shows it, or ""

    @property
    def heading(self) -> str:
        return f"{self.short} {self.unit}" if self.unit else self.short


@dataclass(frozen=True)
class Plot:
    key: str
    title: str
    unit: str
    fields: tuple[str, ...]  # long names


STANDARD_GRAVITY = 9.80665  # m/s² in one g
# What a value in each unit of the table is multiplied by to give it in SI units (rad/s, m/s²,
# radians, tesla), as ROS and other standard messages want them; Celsius is kept, as ROS keeps it.
SI_FACTORS = {
    "g": STANDARD_GRAVITY,
    "dps": math.pi / 180,
    "deg": math.pi / 180,
    "uT": 1e-6,
    "Pa": 1.0,
    "C": 1.0,
    "m": 1.0,
    "m/s": 1.0,
    "s": 1.0,
    "": 1.0,
}

# In the packet's order.
FIELDS: tuple[Field, ...] = tuple(Field(**row) for row in _native.telemetry_fields())
if tuple(field.name for field in FIELDS) != tuple(tyrn_client.TYRNDataPacket.__struct_fields__):
    raise ImportError("tyrn._native and tyrn_client were built from different field tables")

BY_NAME: dict[str, Field] = {key: field for field in FIELDS for key in (field.short, field.name)}


def _plot(key: str, title: str) -> Plot:
    shown = [field for field in FIELDS if field.plot == key]
    return Plot(key, title, shown[0].unit, tuple(field.name for field in shown))


# The flight as the board estimates it, in the order the plots are drawn.
PLOTS: tuple[Plot, ...] = tuple(_plot(**row) for row in _native.flight_plots())


def parse(text: str, extra: tuple[str, ...] = ()) -> list[str]:
    """The long names of comma-separated short or long field names, in the order given and
    each once; `extra` are further names a command takes as they are.

    Raises ValueError saying which name is unknown and what the names are.
    """
    names = [name.strip() for name in text.split(",") if name.strip()]
    if not names:
        raise ValueError("needs at least one field name")
    unknown = [name for name in names if name not in BY_NAME and name not in extra]
    if unknown:
        known = ", ".join([*extra, *(f"{field.short} ({field.name})" for field in FIELDS)])
        raise ValueError(f"unknown field '{unknown[0]}'; the fields are {known}")
    return list(dict.fromkeys(name if name in extra else BY_NAME[name].name for name in names))
