"""The flights' events as a recording's metadata record, which any MCAP viewer lists: one
entry per event found, named by flight and event, its value the board's time in seconds."""

from __future__ import annotations

from ..flight import EVENTS
from .summary import Summary

TIME_NOTE = "board seconds (the packets' timestamp_seconds)"


def annotation(summary: Summary) -> dict[str, str]:
    """The metadata record's values (an MCAP metadata record holds text only)."""
    values = {"note": summary["note"], "time": TIME_NOTE, "flights": str(len(summary["flights"]))}
    for flight in summary["flights"]:
        for name in EVENTS:
            time = flight["events"][name]
            if time is not None:
                values[f"flight_{flight['number']}.{name}"] = repr(time)
    return values
