"""Where the flights are in a recording, and when their events fall.

A flight is a stretch of vertical motion: the board's smoothed vertical speed above
MOVING_SPEED, with pauses shorter than the slow top of a climb joined, over enough height
to rule out a board carried about. Each event is then found by the step that marks it, at
the middle of that step, where a centred moving average puts it without delay:
- liftoff: the acceleration rising through half the boost's peak;
- burnout: the acceleration falling through zero (thrust no longer beats gravity and drag);
- apogee: the vertical velocity falling through zero;
- deployment: a shock (a rise of the acceleration) in the descent, or, when the descent is
  under a canopy from the top without one, the apogee;
- landing: the vertical velocity rising through half the descent rate, with the board
  still afterwards.
"""

from __future__ import annotations

from dataclasses import dataclass

import numpy as np
import numpy.typing as npt

from ..fields import STANDARD_GRAVITY
from .series import Array, Series

MOVING_SPEED = 5.0  # m/s
APOGEE_PAUSE_SECONDS = 3.0
MIN_MOTION_SECONDS = 1.0
MIN_HEIGHT_METERS = 10.0
STILL_SECONDS = 1.0  # still this long after a descent: landed
BOOST_MIN_ACCELERATION = 2.0 * STANDARD_GRAVITY  # less is no motor
SHOCK_ACCELERATION = 0.5 * STANDARD_GRAVITY
SHOCK_SECONDS = 0.2
IMPACT_SECONDS = 0.5  # before a landing a shock is the ground's
CANOPY_SETTLING = 1.2  # a descent under a canopy never goes much faster than its steady rate


@dataclass(frozen=True)
class Motion:
    start: int  # first moving sample
    end: int  # one past the last
    low: int  # the samples this flight owns: from a split with the flight before
    high: int  # to a split with the flight after


@dataclass(frozen=True)
class Events:
    liftoff: float | None
    burnout: float | None
    apogee: float | None
    deployment: float | None
    landing: float | None
    apogee_index: int | None
    descent_rate: float | None  # m/s, positive, after the deployment


def _runs(mask: npt.NDArray[np.bool_]) -> list[tuple[int, int]]:
    edges = np.flatnonzero(np.diff(np.concatenate(([0], mask.astype(np.int8), [0]))))
    return [(int(a), int(b)) for a, b in zip(edges[::2], edges[1::2], strict=True)]


def motions(data: Series) -> list[Motion]:
    """The flights' stretches of motion, in order."""
    t = data.time
    joined: list[tuple[int, int]] = []
    for start, end in _runs(np.abs(data.velocity) > MOVING_SPEED):
        if joined and t[start] - t[joined[-1][1] - 1] < APOGEE_PAUSE_SECONDS:
            joined[-1] = (joined[-1][0], end)
        else:
            joined.append((start, end))
    kept = [
        (start, end)
        for start, end in joined
        if t[end - 1] - t[start] >= MIN_MOTION_SECONDS
        and np.ptp(data.altitude[start:end]) >= MIN_HEIGHT_METERS
    ]
    splits = [0, *((a_end + b_start) // 2 for (_, a_end), (b_start, _) in zip(kept, kept[1:])), len(t)]
    return [Motion(start, end, splits[i], splits[i + 1]) for i, (start, end) in enumerate(kept)]


def _crossing(t: Array, values: Array, i: int, level: float) -> float:
    """The time `values` passes `level` between samples i and i + 1."""
    rise = values[i + 1] - values[i]
    part = (level - values[i]) / rise if rise != 0 else 0.0
    return float(t[i] + min(max(part, 0.0), 1.0) * (t[i + 1] - t[i]))


def _first(mask: npt.NDArray[np.bool_]) -> int | None:
    found = np.flatnonzero(mask)
    return int(found[0]) if len(found) else None


def events(data: Series, motion: Motion) -> Events:
    t, v, a = data.time, data.velocity, data.acceleration
    start, end = motion.start, motion.end
    liftoff = burnout = apogee = None
    apogee_index = None
    if v[start] > 0:
        top = _first((v[start : end - 1] > 0) & (v[start + 1 : end] <= 0))
        if top is not None:
            apogee_index = start + top
            apogee = _crossing(t, v, apogee_index, 0.0)
        climb_end = apogee_index if apogee_index is not None else end
        peak = motion.low + int(np.argmax(a[motion.low : climb_end]))
        if a[peak] >= BOOST_MIN_ACCELERATION:
            before = np.flatnonzero(a[motion.low : peak] < a[peak] / 2)
            if len(before):
                liftoff = _crossing(t, a, motion.low + int(before[-1]), float(a[peak]) / 2)
            out = _first(a[peak:climb_end] < 0)
            if out is not None:
                burnout = _crossing(t, a, peak + out - 1, 0.0)

    descent_from = apogee_index if apogee_index is not None else start
    falling = v[descent_from:end] < -MOVING_SPEED
    rate = float(np.median(-v[descent_from:end][falling])) if falling.any() else None
    landing = None
    landing_index = end
    if rate is not None and end < motion.high and t[motion.high - 1] - t[end] >= STILL_SECONDS:
        fast = np.flatnonzero(v[descent_from:end] < -rate / 2)
        if len(fast):
            landing_index = descent_from + int(fast[-1])
            landing = _crossing(t, v, landing_index, -rate / 2)

    deployment = None
    shock_end = landing_index - data.samples(IMPACT_SECONDS) if landing is not None else end
    shock = _shock(data, descent_from, shock_end)
    if shock is not None:
        deployment = shock
    elif apogee is not None and rate is not None and falling.any():
        if float(np.max(-v[descent_from:end][falling])) <= CANOPY_SETTLING * rate:
            deployment = apogee

    descent_rate = rate
    if deployment is not None:
        after = v[np.searchsorted(t, deployment) : landing_index]
        settled = after[after < -MOVING_SPEED]
        descent_rate = float(np.median(-settled)) if len(settled) else rate
    return Events(liftoff, burnout, apogee, deployment, landing, apogee_index, descent_rate)


def _shock(data: Series, first: int, last: int) -> float | None:
    """The middle of the first sharp rise of the acceleration between two samples."""
    span = data.samples(SHOCK_SECONDS)
    a = data.acceleration
    if last - first <= span:
        return None
    rise = a[first + span : last] - a[first : last - span]
    runs = _runs(rise > SHOCK_ACCELERATION)
    if not runs:
        return None
    low, high = runs[0]
    t = data.time
    return float((t[first + low] + t[first + high - 1]) / 2 + SHOCK_SECONDS / 2)
