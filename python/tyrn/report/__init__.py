"""A recording's flight report: the summary of its flights (for the page's table and for
scripts), and the page itself, one self-contained HTML file.

    from tyrn.recording import load
    from tyrn.report import Report

    report = Report.of("flight.mcap", load("flight.mcap"))
    report.summary                 # plain data, as `tyrn report --json` prints it
    report.page()                  # the HTML (needs the uplot package: the 'report' extra)

Needs numpy (the 'analysis' extra). It prints nothing and writes no file.
"""

from __future__ import annotations

from ..extras import require

require("numpy", "analysis", "the flight report")

from .annotation import annotation  # noqa: E402
from .page import library_texts  # noqa: E402
from .report import Report  # noqa: E402
from .simulation import Simulation, SimulationError, column_map, read_simulation  # noqa: E402

__all__ = ["Report", "annotation", "library_texts", "Simulation", "SimulationError", "column_map", "read_simulation"]
