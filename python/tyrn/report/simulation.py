"""A simulated trajectory from a rocket simulator's CSV export, in SI units, and where its
liftoff, burnout and apogee fall.

The columns are found by their headings, with the unit in parentheses or brackets ("Time
(s)", "Altitude [ft]"), on the first line that is not a comment or on the last comment line
before the numbers ("# Time (s),Altitude (m),..."); `--columns` names others.
"""

from __future__ import annotations

import csv
import io
import re
from collections.abc import Mapping, Sequence
from dataclasses import dataclass

import numpy as np

from ..fields import STANDARD_GRAVITY
from ..flight.series import Array

FOOT = 0.3048
ROLES = ("time", "altitude", "velocity", "acceleration")
REQUIRED = ("time", "altitude")

# Headings without their unit, lower case, by what they hold.
NAMES: dict[str, tuple[str, ...]] = {
    "time": ("time", "t", "flight time", "time since launch"),
    "altitude": ("altitude", "alt", "height", "altitude agl", "altitude above ground", "z"),
    "velocity": ("vertical velocity", "vertical speed", "velocity z", "vz", "vel z", "vertical vel"),
    "acceleration": ("vertical acceleration", "acceleration z", "az", "accel z", "vertical accel"),
}
# Factors to SI of the units each role may be given in ("" is SI).
UNITS: dict[str, dict[str, float]] = {
    "time": {"": 1.0, "s": 1.0, "sec": 1.0, "ms": 1e-3, "min": 60.0},
    "altitude": {"": 1.0, "m": 1.0, "ft": FOOT, "km": 1000.0},
    "velocity": {"": 1.0, "m/s": 1.0, "ft/s": FOOT, "km/h": 1 / 3.6, "mph": 0.44704},
    "acceleration": {
        "": 1.0, "m/s²": 1.0, "m/s^2": 1.0, "m/s2": 1.0, "ft/s²": FOOT, "ft/s^2": FOOT, "ft/s2": FOOT,
        "g": STANDARD_GRAVITY,
    },
}
_HEADING = re.compile(r"^(?P<name>.*?)\s*(?:[(\[]\s*(?P<unit>[^)\]]*?)\s*[)\]])?\s*$")
REST_METERS = 0.5  # above the start, or this many m/s upward: the simulation is flying
STILL_SPEED = 0.1  # m/s


class SimulationError(ValueError):
    """The CSV cannot be read as a trajectory; the message is one line for the user."""


@dataclass(frozen=True)
class Simulation:
    time: Array  # s, as the simulation counts it
    altitude: Array  # m
    velocity: Array  # m/s, upward
    acceleration: Array | None  # m/s^2, upward, gravity excluded; None when not given
    columns: Mapping[str, str]  # role -> the heading it was read from (velocity may be derived)
    liftoff: float
    burnout: float | None
    apogee: float
    apogee_meters: float  # above the altitude at liftoff


def column_map(text: str) -> dict[str, str]:
    """--columns: role=HEADING pairs, a heading optionally followed by :UNIT."""
    mapped: dict[str, str] = {}
    for part in filter(None, (piece.strip() for piece in text.split(","))):
        role, equals, heading = part.partition("=")
        role = role.strip().lower()
        if not equals or role not in ROLES or not heading.strip():
            raise SimulationError(f"--columns takes ROLE=HEADING pairs with ROLE one of {', '.join(ROLES)}; got '{part}'")
        mapped[role] = heading.strip()
    return mapped


def _split(heading: str) -> tuple[str, str]:
    match = _HEADING.match(heading.strip().lstrip("#").strip())
    assert match is not None  # every text matches
    name = re.sub(r"[\s_]+", " ", match["name"]).strip().lower()
    return name, (match["unit"] or "").strip()


def _numbers(row: Sequence[str]) -> bool:
    try:
        [float(cell) for cell in row]
    except ValueError:
        return False
    return bool(row)


def _table(text: str) -> tuple[list[str], list[list[str]]]:
    lines = [line for line in text.splitlines() if line.strip()]
    data = [line for line in lines if not line.lstrip().startswith("#")]
    if not data:
        raise SimulationError("it holds no rows of numbers")
    dialect = ";" if data[0].count(";") > data[0].count(",") else "\t" if "\t" in data[0] and "," not in data[0] else ","
    rows = [[cell.strip() for cell in row] for row in csv.reader(io.StringIO("\n".join(data)), delimiter=dialect)]
    if not _numbers(rows[0]):
        return rows[0], rows[1:]
    width = len(rows[0])
    first = lines.index(data[0])
    comments = [line for line in lines[:first] if line.lstrip().startswith("#")]
    for line in reversed(comments):
        heading = next(csv.reader([line.lstrip().lstrip("#")], delimiter=dialect))
        if len(heading) == width:
            return [cell.strip() for cell in heading], rows
    return [], rows


def _find(role: str, headings: list[str], mapped: Mapping[str, str]) -> tuple[int, float] | None:
    """The index and SI factor of the column holding `role`."""
    wanted = mapped.get(role)
    unit_given = None
    found: int | None
    if wanted is not None:
        wanted, colon, unit_given = wanted.rpartition(":") if ":" in wanted else (wanted, "", None)
        names = [heading.strip().lstrip("#").strip().lower() for heading in headings]
        full = [i for i, name in enumerate(names) if name == wanted.lower()]
        bare = [i for i, heading in enumerate(headings) if _split(heading)[0] == wanted.lower()]
        found = (full or bare)[0] if full or bare else None
        if found is None:
            raise SimulationError(f"--columns names '{wanted}', which is no column (found: {', '.join(headings)})")
    else:
        found = next((i for i, heading in enumerate(headings) if _split(heading)[0] in NAMES[role]), None)
        if found is None:
            return None
    unit = unit_given if unit_given is not None else _split(headings[found])[1]
    factors = UNITS[role]
    key = unit if unit in factors else unit.lower()
    if key not in factors:
        known = ", ".join(name for name in factors if name)
        raise SimulationError(f"column '{headings[found]}' is in '{unit}', which tyrn does not know for {role} ({known})")
    return found, factors[key]


def read_simulation(text: str, mapped: Mapping[str, str] | None = None) -> Simulation:
    """The trajectory in a CSV's text. Raises SimulationError in one line, naming the
    columns found when those of time and altitude are not among them."""
    headings, rows = _table(text)
    width = max((len(row) for row in rows), default=0)
    headings = headings or [f"column {i + 1}" for i in range(width)]
    found = {role: _find(role, headings, mapped or {}) for role in ROLES}
    missing = [role for role in REQUIRED if found[role] is None]
    if missing:
        raise SimulationError(
            f"no column of {' and '.join(missing)} among {', '.join(repr(h) for h in headings)}; "
            "name it with --columns time=HEADING,altitude=HEADING,..."
        )
    rows = [row for row in rows if len(row) == len(headings) and _numbers(row)]
    table = np.array(rows, dtype=np.float64).reshape(len(rows), len(headings))
    table = table[np.isfinite(table).all(axis=1)]  # a "nan" row would spoil every maximum
    if len(table) < 2:
        raise SimulationError("it holds fewer than two rows of numbers under its headings")

    def column(role: str) -> Array | None:
        place = found[role]
        return None if place is None else table[:, place[0]] * place[1]

    time, altitude = column("time"), column("altitude")
    assert time is not None and altitude is not None
    # In time order, one row per time: the derivatives divide by the steps between them.
    _, order = np.unique(time, return_index=True)
    time, altitude = time[order], altitude[order]
    given_velocity, given_acceleration = column("velocity"), column("acceleration")
    velocity = given_velocity[order] if given_velocity is not None else np.gradient(altitude, time)
    # Not derived: a second difference of rounded altitudes is mostly noise.
    acceleration = given_acceleration[order] if given_acceleration is not None else None
    return _events(time, altitude, velocity, acceleration, {role: headings[place[0]] for role, place in found.items() if place})


def _burnout(time: Array, velocity: Array, acceleration: Array | None, liftoff: int, apogee: int) -> float | None:
    """Where the acceleration falls through zero after the boost's peak; without an
    acceleration, where the climb is fastest (the same moment, once thrust no longer beats
    gravity and drag)."""
    if acceleration is None:
        fastest = liftoff + int(np.argmax(velocity[liftoff : apogee + 1]))
        return float(time[fastest]) if velocity[fastest] > 0.0 else None
    peak = liftoff + int(np.argmax(acceleration[liftoff : apogee + 1]))
    falling = np.flatnonzero(acceleration[peak : apogee + 1] < 0.0)
    if not len(falling) or acceleration[peak] <= 0.0:
        return None
    after = peak + int(falling[0])
    # Where the line between the two samples crosses zero.
    a0, a1 = acceleration[after - 1], acceleration[after]
    return float(time[after - 1] + (time[after] - time[after - 1]) * a0 / (a0 - a1))


def _events(
    time: Array, altitude: Array, velocity: Array, acceleration: Array | None, columns: dict[str, str]
) -> Simulation:
    flying = np.flatnonzero((altitude - altitude[0] > REST_METERS) | (velocity > 1.0))
    start = int(flying[0]) if len(flying) else 0
    # Back from the first sure sign of flight to the last sample still at rest.
    still = np.flatnonzero((velocity[:start] <= STILL_SPEED) & (altitude[:start] - altitude[0] <= 0.01))
    at = int(still[-1]) if len(still) else 0
    liftoff = float(time[at])
    top = at + int(np.argmax(altitude[at:]))
    return Simulation(
        time=time,
        altitude=altitude,
        velocity=velocity,
        acceleration=acceleration,
        columns=columns,
        liftoff=liftoff,
        burnout=_burnout(time, velocity, acceleration, at, top),
        apogee=float(time[top]),
        apogee_meters=float(altitude[top] - altitude[at]),
    )
