"""The link's health, judged by the board's timestamps: a packet left out shows as a longer
interval between the ones around it."""

from __future__ import annotations

import numpy as np

from .model import LinkHealth
from .series import Array

GAP_PERIODS = 1.5


def link_health(time: Array, period: float) -> LinkHealth:
    steps = np.diff(time)
    gaps = steps[steps > GAP_PERIODS * period]
    return LinkHealth(
        packets=len(time),
        period_seconds=period,
        gaps=len(gaps),
        longest_gap_seconds=float(steps.max()) if len(steps) else 0.0,
        missing_packets=int(np.rint(gaps / period).sum() - len(gaps)),
    )


def combined(parts: list[LinkHealth]) -> LinkHealth:
    """The health of stretches taken together (each judged by the same period)."""
    return LinkHealth(
        packets=sum(part.packets for part in parts),
        period_seconds=parts[0].period_seconds,
        gaps=sum(part.gaps for part in parts),
        longest_gap_seconds=max(part.longest_gap_seconds for part in parts),
        missing_packets=sum(part.missing_packets for part in parts),
    )
