"""The report's summary as plain data: what `--json` prints and what the page's table shows,
so both always say the same.

Times are board seconds; an event or figure the recording does not hold is None.
"""

from __future__ import annotations

import math
from dataclasses import asdict
from typing import Any

import numpy as np

from ..flight import EVENTS, Flight, FlightAnalysis, LinkHealth
from ..flight.series import Array
from .simulation import Simulation

Summary = dict[str, Any]

# The table's rows of each flight: (heading, path in the flight's summary, unit, decimals).
ROWS: tuple[tuple[str, str, str, int], ...] = (
    *((name.capitalize(), f"events.{name}", "s", 3) for name in EVENTS),
    ("Flight time", "figures.flight_seconds", "s", 2),
    ("Apogee (board)", "figures.apogee_meters", "m", 1),
    ("Apogee (pressure)", "figures.apogee_pressure_meters", "m", 1),
    ("Max vertical velocity", "figures.max_velocity.value", "m/s", 1),
    ("… reached at", "figures.max_velocity.time_seconds", "s", 3),
    ("Max vertical acceleration", "figures.max_acceleration.value", "m/s²", 1),
    ("… reached at", "figures.max_acceleration.time_seconds", "s", 3),
    ("Max Mach", "figures.max_mach.value", "", 3),
    ("… reached at", "figures.max_mach.time_seconds", "s", 3),
    ("Max tilt in ascent", "figures.max_ascent_tilt_degrees", "°", 1),
    ("Descent rate", "figures.descent_rate_meters_per_s", "m/s", 1),
    ("Packets", "link.packets", "", 0),
    ("Gaps in the link", "link.gaps", "", 0),
    ("Longest gap", "link.longest_gap_seconds", "s", 3),
    ("Packets left out", "link.missing_packets", "", 0),
)
COMPARISON_ROWS: tuple[tuple[str, str, str, int], ...] = tuple(
    (f"{heading}: {what}", f"simulation.{key}.{part}", unit, decimals)
    for heading, key, unit, decimals in (
        ("Apogee time after liftoff", "apogee_seconds", "s", 3),
        ("Apogee above liftoff", "apogee_meters", "m", 1),
        ("Burnout time after liftoff", "burnout_seconds", "s", 3),
    )
    for what, part in (("flight", "flight"), ("simulated", "simulated"), ("difference", "difference"))
)


def link_summary(link: LinkHealth) -> Summary:
    return asdict(link)


def lookup(data: Any, path: str) -> Any:
    """The value at a dotted path, or None where any step of it is missing."""
    for key in path.split("."):
        if not isinstance(data, dict):
            return None
        data = data.get(key)
    return data


def _difference(flight: float | None, simulated: float | None) -> Summary:
    difference = None if flight is None or simulated is None else flight - simulated
    return {"flight": flight, "simulated": simulated, "difference": difference}


def comparison(flight: Flight, time: Array, altitude: Array, simulation: Simulation) -> Summary | None:
    """The flight beside the simulation, both counted from their own liftoff; None when the
    recording does not hold the liftoff to align them at."""
    if flight.liftoff is None:
        return None
    liftoff = flight.liftoff

    def since(event: float | None) -> float | None:
        return None if event is None else event - liftoff

    pad = float(np.interp(flight.liftoff, time, altitude))
    apogee = flight.figures.apogee_meters
    return {
        "columns": dict(simulation.columns),
        "liftoff_seconds": simulation.liftoff,
        "apogee_seconds": _difference(since(flight.apogee), simulation.apogee - simulation.liftoff),
        "apogee_meters": _difference(None if apogee is None else apogee - pad, simulation.apogee_meters),
        "burnout_seconds": _difference(
            since(flight.burnout), None if simulation.burnout is None else simulation.burnout - simulation.liftoff
        ),
    }


def flight_summary(number: int, flight: Flight) -> Summary:
    return {
        "number": number,
        "events": {name: getattr(flight, name) for name in EVENTS},
        "phases": [asdict(phase) for phase in flight.phases],
        "figures": asdict(flight.figures),
        "link": link_summary(flight.link),
    }


def summary(
    name: str,
    analysis: FlightAnalysis,
    time: Array,
    altitude: Array,
    simulation: Simulation | None = None,
) -> Summary:
    """The whole report's data but its charts: the recording's name, the note, the link over
    the whole recording, and each flight (with the simulation beside it when one is given)."""
    flights = []
    for number, flight in enumerate(analysis.flights, 1):
        entry = flight_summary(number, flight)
        if simulation is not None:
            entry["simulation"] = comparison(flight, time, altitude, simulation)
        flights.append(entry)
    result: Summary = _finite({"recording": name, "note": analysis.note, "link": link_summary(analysis.link), "flights": flights})
    return result


def _finite(data: Any) -> Any:
    """The data with None for every NaN or infinity, which JSON cannot hold."""
    if isinstance(data, dict):
        return {key: _finite(value) for key, value in data.items()}
    if isinstance(data, list):
        return [_finite(value) for value in data]
    if isinstance(data, float) and not math.isfinite(data):
        return None
    return data


def rows(flight: Summary) -> list[tuple[str, str, str, int]]:
    """The table's rows of one flight, with the simulation's where it was compared."""
    return [*ROWS, *(COMPARISON_ROWS if flight.get("simulation") else ())]
