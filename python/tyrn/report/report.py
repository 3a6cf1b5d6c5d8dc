"""One recording's report: its analysis, the summary that the table and --json share, and
the page."""

from __future__ import annotations

import os
from collections.abc import Mapping
from dataclasses import dataclass
from typing import Any

import numpy as np

from ..flight import FlightAnalysis, analyse
from ..flight.series import ALTITUDE, TIME
from .charts import charts
from .page import page
from .simulation import Simulation
from .summary import Summary, summary


@dataclass(frozen=True)
class Report:
    columns: Mapping[str, Any]
    analysis: FlightAnalysis
    summary: Summary
    simulation: Simulation | None

    @classmethod
    def of(cls, path: str, columns: Mapping[str, Any], simulation: Simulation | None = None) -> Report:
        """Raises ValueError naming a column the telemetry lacks."""
        analysis = analyse(columns)
        time = np.asarray(columns[TIME], dtype=np.float64)
        altitude = np.asarray(columns[ALTITUDE], dtype=np.float64)
        found = summary(os.path.basename(path), analysis, time, altitude, simulation)
        return cls(columns, analysis, found, simulation)

    def simulation_shift(self) -> float | None:
        """What moves the simulation's time onto the board's: its liftoff onto the first
        flight's that the recording holds."""
        if self.simulation is None:
            return None
        liftoffs = [flight.liftoff for flight in self.analysis.flights if flight.liftoff is not None]
        return liftoffs[0] - self.simulation.liftoff if liftoffs else None

    def charts(self) -> dict[str, Any]:
        """The charts' data, thinned: what the page draws."""
        return charts(self.columns, self.analysis, self.simulation, self.simulation_shift())

    def page(self) -> str:
        """The HTML page. Raises MissingExtra when uPlot's package is not installed."""
        return page(self.summary, self.charts())
