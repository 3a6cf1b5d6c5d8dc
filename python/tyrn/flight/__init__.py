"""Phases, events and figures of a flight, from its telemetry alone.

    from tyrn.recording import load
    from tyrn.flight import analyse

    analysis = analyse(load("flight.mcap"))
    if not analysis.flights:
        print(analysis.note)               # a bench test: no flight, and no event invented
    for flight in analysis.flights:
        flight.liftoff, flight.apogee      # board seconds, or None where the recording missed it
        flight.figures.apogee_meters

`LiveFlight` finds the same events as telemetry streams in (see `live`).

It takes any mapping of columns (a loaded recording, or numpy arrays by field name) and
needs numpy, from the `analysis` extra. It prints nothing and reads no file.
"""

from __future__ import annotations

from ..extras import require

require("numpy", "analysis", "flight detection")

from .analysis import FlightAnalysis, analyse  # noqa: E402
from .live import LiveEvent, LiveFlight  # noqa: E402
from .model import EVENTS, PHASES, Figures, Flight, LinkHealth, Peak, Phase  # noqa: E402

__all__ = [
    "EVENTS",
    "PHASES",
    "Figures",
    "Flight",
    "FlightAnalysis",
    "LinkHealth",
    "LiveEvent",
    "LiveFlight",
    "Peak",
    "Phase",
    "analyse",
]
