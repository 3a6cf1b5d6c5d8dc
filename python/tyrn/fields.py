"""The telemetry packet's fields: the one table of their short names, units and labels.

Every command that takes --fields reads names through `parse`, so a field has the same
short name (`alt`) and long name (`est_position_z_meters`, the TYRNDataPacket attribute)
everywhere, and every heading and axis takes its unit from here.
"""

from __future__ import annotations

from dataclasses import dataclass

import tyrn_client


@dataclass(frozen=True)
class Field:
    name: str  # the TYRNDataPacket attribute
    short: str
    unit: str  # "" for a pure number (Mach, the quaternion)
    label: str

    @property
    def heading(self) -> str:
        return f"{self.short} {self.unit}" if self.unit else self.short


def _axes(short: str, name: str, unit: str, label: str) -> tuple[Field, ...]:
    return tuple(Field(name.format(a), short.format(a), unit, label.format(a)) for a in "xyz")


# In the packet's order.
FIELDS: tuple[Field, ...] = (
    Field("timestamp_seconds", "time", "s", "Board time"),
    Field("temperature_celsius", "temp", "C", "Temperature"),
    Field("pressure_pascals", "press", "Pa", "Pressure"),
    *_axes("a{}", "raw_acceleration_{}_gs", "g", "Acceleration {}"),
    *_axes("ra{}", "raw_rotated_acceleration_{}_gs", "g", "Acceleration {} (world frame)"),
    Field("est_tilt_angle_degrees", "tilt", "deg", "Tilt"),
    *_axes("g{}", "raw_angular_rate_{}_deg_per_s", "dps", "Angular rate {}"),
    *_axes("m{}", "magnetic_field_{}_microteslas", "uT", "Magnetic field {}"),
    Field("est_position_z_meters", "alt", "m", "Altitude"),
    Field("est_velocity_z_meters_per_s", "vz", "m/s", "Vertical velocity"),
    Field("est_mach_number", "mach", "", "Mach number"),
    *(Field(f"est_quaternion_{part}", f"q{part}", "", f"Quaternion {part}") for part in "wxyz"),
)
if tuple(field.name for field in FIELDS) != tuple(tyrn_client.TYRNDataPacket.__struct_fields__):
    raise ImportError("tyrn.fields does not match the packet's fields")  # a stale table

BY_NAME: dict[str, Field] = {key: field for field in FIELDS for key in (field.short, field.name)}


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
