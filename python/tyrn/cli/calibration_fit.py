"""The arithmetic of `tyrn calibrate`: the library's fit on collected readings, its judgement,
and a live estimate of the coverage while the readings come in."""

from __future__ import annotations

import math
from collections.abc import Sequence
from dataclasses import dataclass

import tyrn_client

from .. import _native, fieldcheck
from ..fieldcheck import Vector

POOR_COVERAGE = 0.6
MIN_READINGS = 10  # the fit gives no result for fewer

NEUTRAL_OFFSETS = (0.0, 0.0, 0.0)
NEUTRAL_MATRIX = (1.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 1.0)


def field(packet: tyrn_client.TYRNDataPacket) -> Vector:
    return (
        packet.magnetic_field_x_microteslas,
        packet.magnetic_field_y_microteslas,
        packet.magnetic_field_z_microteslas,
    )


def calibration_lines(offsets: Sequence[float], matrix: Sequence[float]) -> list[str]:
    """The offsets and the matrix as the library's session prints them: the matrix by columns
    (which are its rows, as it is symmetric)."""

    def numbers(values: Sequence[float]) -> str:
        return ", ".join(f"{value:.6f}" for value in values)

    columns = "; ".join(numbers(matrix[column::3]) for column in range(3))
    return [f"  b = [{numbers(offsets)}]", f"  A = [{columns}]"]


@dataclass
class Judgement:
    readings: int
    spread_before: float
    spread_after: float | None  # None without a correction to apply
    coverage: float

    def lines(self) -> list[str]:
        after = "" if self.spread_after is None else f", {self.spread_after:.2%} after"
        regions = round(self.coverage * fieldcheck.BANDS * fieldcheck.SECTORS)
        return [
            f"Readings:            {self.readings}",
            f"Field length spread: {self.spread_before:.2%} before correction{after}",
            f"Coverage:            {self.coverage:.0%} of the sphere "
            f"({regions} of {fieldcheck.BANDS * fieldcheck.SECTORS} regions)",
        ]

    def improves(self) -> bool:
        """Whether the correction makes the field's length more uniform (False for NaN spreads)."""
        return self.spread_after is not None and self.spread_after < self.spread_before

    def warnings(self) -> list[str]:
        found = []
        if self.coverage < POOR_COVERAGE:
            found.append(
                f"Warning: the readings cover only {self.coverage:.0%} of the sphere, so the "
                "calibration is poorly constrained. Turn the board through more orientations "
                "(upside down and onto every side) and calibrate again."
            )
        return found


def judge(raw: Sequence[Vector], corrected: Sequence[Vector] | None) -> Judgement:
    """Spread before and after, and the coverage of the corrected directions.

    Without a correction the coverage is taken around the readings' mean.
    """
    if corrected is None:
        centre = fieldcheck.centroid(raw)
        directions = [(x - centre[0], y - centre[1], z - centre[2]) for x, y, z in raw]
    else:
        directions = list(corrected)
    return Judgement(
        readings=len(raw),
        spread_before=fieldcheck.spread(raw),
        spread_after=None if corrected is None else fieldcheck.spread(corrected),
        coverage=fieldcheck.coverage(directions),
    )


@dataclass
class Fit:
    """A calibration fitted to readings, and how good it is on them."""

    offsets: tuple[float, float, float]
    matrix: tuple[float, ...]  # 9 values, row-major
    corrected: list[Vector]
    judgement: Judgement


def fit_readings(raw: Sequence[Vector]) -> Fit | None:
    """The calibration the library's session computes from these readings, judged; None when
    the fit gives no result (fewer than 10 readings, or not around a centre)."""
    result = _native.fit_ellipsoid(raw)
    if result is None:
        return None
    offsets, matrix = result
    corrected = fieldcheck.correct(raw, offsets, matrix)
    return Fit(offsets, matrix, corrected, judge(raw, corrected))


class LiveCoverage:
    """A running estimate of the coverage while the readings come in.

    Raw readings sit around the hard-iron offset, not the origin, so their directions are
    taken from the middle of their range so far. The visited regions are counted again only
    when that middle moves by more than SHIFT of the range, which after the first seconds
    is seldom, so each reading costs about the same however many came before.
    """

    SHIFT = 0.05

    def __init__(self) -> None:
        self.points: list[Vector] = []
        self.low = [math.inf] * 3
        self.high = [-math.inf] * 3
        self.centre: Vector | None = None
        self.visited: set[int] = set()

    def add(self, point: Vector) -> None:
        if not all(math.isfinite(value) for value in point):
            return
        self.points.append(point)
        for axis in range(3):
            self.low[axis] = min(self.low[axis], point[axis])
            self.high[axis] = max(self.high[axis], point[axis])
        middle = (
            (self.low[0] + self.high[0]) / 2,
            (self.low[1] + self.high[1]) / 2,
            (self.low[2] + self.high[2]) / 2,
        )
        span = min(high - low for low, high in zip(self.low, self.high))
        if self.centre is None or math.dist(middle, self.centre) > self.SHIFT * span:
            self.centre = middle
            self.visited = {index for index in map(self._region, self.points) if index is not None}
        else:
            index = self._region(point)
            if index is not None:
                self.visited.add(index)

    def _region(self, point: Vector) -> int | None:
        assert self.centre is not None
        return fieldcheck.region(
            (point[0] - self.centre[0], point[1] - self.centre[1], point[2] - self.centre[2])
        )

    def share(self) -> float:
        return len(self.visited) / (fieldcheck.BANDS * fieldcheck.SECTORS)
