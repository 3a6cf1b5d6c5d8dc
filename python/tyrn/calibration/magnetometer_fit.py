"""The magnetometer's fit: the library's own fit on collected readings, and its judgement."""

from __future__ import annotations

from collections.abc import Sequence
from dataclasses import dataclass

from .. import _native, fieldcheck
from ..fieldcheck import Vector
from .flow import Values

POOR_COVERAGE = 0.6
MIN_READINGS = 10  # the fit gives no result for fewer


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

    def figures(self) -> dict[str, float | int | None]:
        return {
            "readings": self.readings,
            "spread_before": self.spread_before,
            "spread_after": self.spread_after,
            "coverage": self.coverage,
        }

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

    @property
    def values(self) -> Values:
        return (self.offsets, self.matrix)

    def figures(self) -> dict[str, float | int | None]:
        return self.judgement.figures()

    def report(self) -> list[str]:
        return self.judgement.lines() + self.judgement.warnings()

    def refusal(self) -> str | None:
        if self.judgement.improves():
            return None
        return "The correction does not make the field's length more uniform, so it is not applied."


def fit_readings(raw: Sequence[Vector]) -> Fit | None:
    """The calibration the library's session computes from these readings, judged; None when
    the fit gives no result (fewer than 10 readings, or not around a centre)."""
    result = _native.fit_ellipsoid(raw)
    if result is None:
        return None
    offsets, matrix = result
    corrected = fieldcheck.correct(raw, offsets, matrix)
    return Fit(offsets, matrix, corrected, judge(raw, corrected))
