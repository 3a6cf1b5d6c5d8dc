"""What the page plots, and how one display frame's packets are thinned for it.

The board thread turns each packet into a `Row`, a plain tuple of the few fields the page
shows, in the order of `FIELDS`. The event loop gathers the rows of one display frame
(1/60 s) and sends each plotted series as at most `MAX_POINTS_PER_FRAME` points: every
sample while there are that few (up to 480 samples a second per series, more than the
board's usual rate), else the lowest and the highest value of each of
`MAX_POINTS_PER_FRAME // 2` equal runs of rows. So a short spike still shows at any rate
while the page draws a bounded number of points. This is the only thinning: the page draws
every point it is sent.

Which fields are plotted together is the page's choice (`PLOTS`); their labels, short names
and units are the field table's (`tyrn.fields`).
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

# The packet fields the page needs, in the order of a Row's items.
FIELDS: tuple[str, ...] = (
    "timestamp_seconds",
    "est_position_z_meters",
    "est_velocity_z_meters_per_s",
    "raw_rotated_acceleration_z_gs",
    "est_tilt_angle_degrees",
    "est_mach_number",
    "magnetic_field_x_microteslas",
    "magnetic_field_y_microteslas",
    "magnetic_field_z_microteslas",
    "est_quaternion_w",
    "est_quaternion_x",
    "est_quaternion_y",
    "est_quaternion_z",
)
Row = tuple[float, ...]

TIME = FIELDS.index("timestamp_seconds")
MAGNETIC = tuple(FIELDS.index(f"magnetic_field_{axis}_microteslas") for axis in "xyz")
QUATERNION = tuple(FIELDS.index(f"est_quaternion_{part}") for part in "wxyz")

row_of: Callable[[tyrn_client.TYRNDataPacket], Row] = operator.attrgetter(*FIELDS)

MAX_POINTS_PER_FRAME = 8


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


# Which fields the page plots, and together: every label and unit comes from the field table.
PLOTS: tuple[Plot, ...] = (
    _plot("altitude", 2.0, "est_position_z_meters"),
    _plot("velocity", 2.0, "est_velocity_z_meters_per_s"),
    _plot("acceleration", 0.1, "raw_rotated_acceleration_z_gs"),
    _plot("tilt", 5.0, "est_tilt_angle_degrees"),
    _plot("mach", 0.02, "est_mach_number"),
    _plot("magnetic", 5.0, *(f"magnetic_field_{axis}_microteslas" for axis in "xyz"), title="Magnetic field"),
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


def _thin(times: Sequence[float], values: Sequence[float]) -> tuple[list[float], list[float | None]]:
    n = len(values)
    if n <= MAX_POINTS_PER_FRAME:
        return [round(t, 4) for t in times], [finite(v, 5) for v in values]
    out_t: list[float] = []
    out_v: list[float | None] = []
    runs = MAX_POINTS_PER_FRAME // 2
    for run in range(runs):
        start, end = run * n // runs, (run + 1) * n // runs
        run_values = values[start:end]
        # A sum is finite only if every value is: the usual case, found without a test per
        # sample, where min and max need no filter.
        if math.isfinite(sum(run_values)):
            low, high = run_values.index(min(run_values)), run_values.index(max(run_values))
        else:
            indices = [i for i, v in enumerate(run_values) if math.isfinite(v)]
            if not indices:
                out_t.append(round(times[start], 4))
                out_v.append(None)
                continue
            low = min(indices, key=run_values.__getitem__)
            high = max(indices, key=run_values.__getitem__)
        for i in sorted({low, high}):
            out_t.append(round(times[start + i], 4))
            out_v.append(round(run_values[i], 5))
    return out_t, out_v


def thin_series(rows: Sequence[Row]) -> dict[str, list[list[Any]]]:
    """Each series of the frame's rows as [times, values], thinned as the module says."""
    if not rows:
        return {}
    columns = list(zip(*rows))
    times = columns[TIME]
    return {key: list(_thin(times, columns[index])) for key, index in _COLUMNS}


def attitude(row: Row) -> list[float | None]:
    """The quaternion (w, x, y, z) of a row, as the page turns its board model with it."""
    return [finite(row[i], 6) for i in QUATERNION]
