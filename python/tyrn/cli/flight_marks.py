"""The flights of a recording on `tyrn plot`'s graphs: each event a labelled vertical line on
every graph, each phase a light band, and a legend naming them above the first graph.

Every artist carries its gid ("event-apogee", "phase-coast"), so what was marked where can
be read back from the figure.
"""

from __future__ import annotations

from typing import Any

import numpy as np

from ..flight import EVENTS, PHASES, analyse
from ..flight.series import NEEDED, TIME
from ..recording.columns import Recording

EVENT_COLORS = dict(zip(EVENTS, ("#c0392b", "#d35400", "#1f5fa8", "#7d3c98", "#1f8a3b")))
PHASE_COLORS = dict(zip(PHASES, ("#9aa3ad", "#f39c12", "#f4d03f", "#5dade2", "#58d68d")))
PHASE_ALPHA = 0.13


def mark_flights(recording: Recording, seconds: Any, axes: list[Any]) -> None:
    """Marks the recording's flights on `axes`, whose time axis is `seconds` (one value per
    packet). A recording without a flight is left as it is."""
    events, phases = events_and_phases(recording, np.asarray(seconds, dtype=np.float64))
    if not events and not phases:
        return
    from matplotlib.lines import Line2D
    from matplotlib.patches import Patch

    for axis in axes:
        for name, start, end in phases:
            axis.axvspan(start, end, color=PHASE_COLORS[name], alpha=PHASE_ALPHA, linewidth=0, gid=f"phase-{name}")
        for name, at in events:
            axis.axvline(at, color=EVENT_COLORS[name], linestyle="--", linewidth=0.9, gid=f"event-{name}")
    top = axes[0]
    # Events at one time (a deployment at the apogee) share a label rather than overprint.
    labels: dict[float, list[str]] = {}
    for name, at in events:
        labels.setdefault(at, []).append(name)
    for at, names in labels.items():
        top.text(
            at, 0.97, " " + ", ".join(names), transform=top.get_xaxis_transform(), rotation=90, va="top",
            ha="left", fontsize=7, color=EVENT_COLORS[names[0]], gid="label-" + "-".join(names),
        )
    shown = {name for name, _, _ in phases}
    named = {name for name, _ in events}
    handles: list[Any] = [
        Patch(color=PHASE_COLORS[name], alpha=3 * PHASE_ALPHA, label=name) for name in PHASES if name in shown
    ]
    handles += [Line2D([], [], color=EVENT_COLORS[n], linestyle="--", label=n) for n in EVENTS if n in named]
    top.legend(
        handles=handles, loc="lower left", bbox_to_anchor=(0.0, 1.0), ncol=len(handles), fontsize=7, frameon=False
    )


def events_and_phases(
    recording: Recording, seconds: np.ndarray[Any, Any]
) -> tuple[list[tuple[str, float]], list[tuple[str, float, float]]]:
    """The events (name, time) and phases (name, start, end) of every flight, on the time
    axis `seconds`. Each run of the board's clock is analysed alone and placed on the axis
    through its own times: when the clock went back, the axis is not the board's."""
    board = np.asarray(recording[TIME], dtype=np.float64)
    timed_at = np.flatnonzero(np.isfinite(board))
    restarts = timed_at[np.flatnonzero(np.diff(board[timed_at]) < 0) + 1]
    bounds = [0, *restarts.tolist(), len(board)]
    events: list[tuple[str, float]] = []
    phases: list[tuple[str, float, float]] = []
    for low, high in zip(bounds, bounds[1:]):
        times, axis = board[low:high], seconds[low:high]
        timed = np.isfinite(times)
        if timed.sum() < 2:
            continue
        times, axis = times[timed], axis[timed]

        def place(t: float) -> float:
            return float(np.interp(t, times, axis))

        analysis = analyse({name: recording[name][low:high] for name in NEEDED})
        for flight in analysis.flights:
            events += [(name, place(t)) for name, t in flight.events]
            phases += [(p.name, place(p.start_seconds), place(p.end_seconds)) for p in flight.phases]
    return events, phases
