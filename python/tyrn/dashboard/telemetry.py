"""What the page plots, and how the board's samples are thinned for it.

The board thread turns each packet into a `Row`, a plain tuple of the few fields the page
shows, in the order of `FIELDS`. For each plot window the page offers (`WINDOWS`), every
plotted series is sent as the lowest and the highest value of each run of 1/`WINDOW_RUNS` of
the window (1/30 s for 10 s, 1 s for 5 min), once the run is over: a window then holds at
most 2 * `WINDOW_RUNS` points a series whatever the board's rate, and a one-sample spike still
shows in every window. This is the only thinning: the page draws every point it is sent, of
the resolution of its window.

Which fields are plotted together, their titles, labels, short names and units are the field
table's (`tyrn.fields`); how far each plot's axis spans at least is the page's choice.
"""

from __future__ import annotations

import math
import operator
from collections.abc import Callable, Sequence
from dataclasses import dataclass
from typing import Any

import tyrn_client

from .. import fields
from ..fields import Field

# The packet fields the page needs, in the order of a Row's items: the board's time, every
# field of the flight plots, the attitude, and the pressure the flight's events are judged by.
FIELDS: tuple[str, ...] = (
    "timestamp_seconds",
    *dict.fromkeys(name for plot in fields.PLOTS for name in plot.fields),
    *(f"est_quaternion_{part}" for part in "wxyz"),
    "pressure_pascals",
)
Row = tuple[float, ...]

TIME = FIELDS.index("timestamp_seconds")
MAGNETIC = tuple(FIELDS.index(f"magnetic_field_{axis}_microteslas") for axis in "xyz")
QUATERNION = tuple(FIELDS.index(f"est_quaternion_{part}") for part in "wxyz")

row_of: Callable[[tyrn_client.TYRNDataPacket], Row] = operator.attrgetter(*FIELDS)

# The plot windows the page offers (s). Each series goes out thinned for each window to the
# lowest and the highest value of each of WINDOW_RUNS equal runs of board time across it.
WINDOWS: tuple[float, ...] = (10.0, 30.0, 60.0, 300.0)
WINDOW_RUNS = 300


@dataclass(frozen=True)
class Series:
    key: str  # the name the page knows the series by
    field: Field  # the packet field it plots

    @property
    def label(self) -> str:
        return self.field.short


@dataclass(frozen=True)
class Plot:
    key: str
    title: str
    min_span: float  # the y axis spans at least this much, so that noise is not blown up
    series: tuple[Series, ...]

    @property
    def unit(self) -> str:
        return self.series[0].field.unit


def _plot(key: str, min_span: float, *names: str, title: str = "") -> Plot:
    """A plot of these fields, titled by its one field's label unless given a title; its
    fields share one unit, the y axis's."""
    plotted = [fields.BY_NAME[name] for name in names]
    series = tuple(Series(key if len(plotted) == 1 else field.short, field) for field in plotted)
    if len({s.field.unit for s in series}) != 1:
        raise ValueError(f"the fields of plot '{key}' have different units")
    return Plot(key, title or series[0].field.label, min_span, series)


# How little of its unit each plot's y axis spans at least: the page's own choice.
MIN_SPANS: dict[str, float] = {
    "altitude": 2.0,
    "velocity": 2.0,
    "acceleration": 0.1,
    "tilt": 5.0,
    "mach": 0.02,
    "magnetic": 5.0,
}
# The field table's flight plots: which fields are plotted together, their titles and units.
PLOTS: tuple[Plot, ...] = tuple(
    _plot(plot.key, MIN_SPANS[plot.key], *plot.fields, title=plot.title) for plot in fields.PLOTS
)
SERIES: tuple[Series, ...] = tuple(series for plot in PLOTS for series in plot.series)
_COLUMNS = tuple((series.key, FIELDS.index(series.field.name)) for series in SERIES)


def layout() -> list[dict[str, Any]]:
    """The plots as the page builds them: title, unit and the keys of their series."""
    return [
        {
            "key": plot.key,
            "title": plot.title,
            "unit": plot.unit,
            "min_span": plot.min_span,
            "series": [{"key": s.key, "label": s.label} for s in plot.series],
        }
        for plot in PLOTS
    ]


def finite(value: float, digits: int) -> float | None:
    """The value rounded for the page (shorter JSON), or None (a gap) when it is not finite."""
    return round(value, digits) if math.isfinite(value) else None


class Runs:
    """One series at one resolution: the lowest and the highest value of each run of
    `seconds` of board time (runs start at its multiples), sent once a later sample ends the
    run. A value that is not finite, or None, is a gap; a run of nothing else is one gap."""

    def __init__(self, seconds: float) -> None:
        self.seconds = seconds
        self._run = -math.inf  # the run being gathered
        self._times: list[float] = []
        self._values: list[float] = []

    def feed(
        self, times: Sequence[float], values: Sequence[float | None]
    ) -> tuple[list[float], list[float | None]]:
        """The extremes of the runs these samples finish, in time order."""
        out_t: list[float] = []
        out_v: list[float | None] = []
        for t, v in zip(times, values):
            place = t / self.seconds
            if not math.isfinite(place):
                continue  # a sample without a time has no place on a plot
            run = math.floor(place)
            if run != self._run:
                if run > self._run:
                    _extremes(self._times, self._values, out_t, out_v)
                # else the board's clock started again: the unfinished run was of its past
                self._run, self._times, self._values = run, [], []
            self._times.append(t)
            self._values.append(math.nan if v is None else v)
        return out_t, out_v


def _extremes(times: list[float], values: list[float], out_t: list[float], out_v: list[float | None]) -> None:
    if not times:
        return
    # A sum is finite only if every value is: the usual case, found without a test per
    # sample, where min and max need no filter.
    if math.isfinite(sum(values)):
        low, high = values.index(min(values)), values.index(max(values))
    else:
        indices = [i for i, v in enumerate(values) if math.isfinite(v)]
        if not indices:
            out_t.append(round(times[0], 4))
            out_v.append(None)
            return
        low = min(indices, key=values.__getitem__)
        high = max(indices, key=values.__getitem__)
    for i in sorted({low, high}):
        out_t.append(round(times[i], 4))
        out_v.append(round(values[i], 5))


class Thinning:
    """Every plotted series at the resolution of every window; fed each frame's rows."""

    def __init__(self) -> None:
        self._runs = {key: [Runs(window / WINDOW_RUNS) for window in WINDOWS] for key, _ in _COLUMNS}

    def feed(self, rows: Sequence[Row]) -> list[dict[str, list[list[Any]]]]:
        """For each window of `WINDOWS`, the points the rows finish: series key -> [times, values]."""
        levels: list[dict[str, list[list[Any]]]] = [{} for _ in WINDOWS]
        if not rows:
            return levels
        columns = list(zip(*rows))
        for key, index in _COLUMNS:
            times: Sequence[float] = columns[TIME]
            values: Sequence[float | None] = columns[index]
            # Each window's runs are fed the finer one's extremes: the extremes of extremes
            # are the extremes, at a fraction of the samples.
            for level, runs in zip(levels, self._runs[key]):
                times, values = runs.feed(times, values)
                if not times:
                    break  # nothing finished here, so nothing coarser can finish
                level[key] = [list(times), list(values)]
        return levels


def attitude(row: Row) -> list[float | None]:
    """The quaternion (w, x, y, z) of a row, as the page turns its board model with it."""
    return [finite(row[i], 6) for i in QUATERNION]
