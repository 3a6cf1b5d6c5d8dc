"""How much of the sphere the magnetometer's readings cover, while they come in and before any fit."""

from __future__ import annotations

import math
from collections.abc import Sequence

from .. import fieldcheck
from ..fieldcheck import Vector


class LiveCoverage:
    """A running estimate of the coverage while the readings come in.

    Raw readings lie around the hard-iron offset, not the origin, so their directions are
    taken from the centre of the sphere that best fits the readings so far: a linear least-
    squares fit whose sums grow by a constant amount per reading, and which finds the centre
    from part of the sphere too. The visited regions are counted again only when the centre
    moves by more than SHIFT of the radius, which after the first seconds is seldom.
    """

    SHIFT = 0.02

    def __init__(self) -> None:
        self.points: list[Vector] = []
        # Normal equations of |p|^2 = 2 c.p + k in the unknowns (c, k).
        self.normal = [[0.0] * 4 for _ in range(4)]
        self.moments = [0.0] * 4
        self.centre: Vector | None = None
        self.visited: set[int] = set()

    def extend(self, points: Sequence[Vector]) -> None:
        added = [point for point in points if all(math.isfinite(value) for value in point)]
        for x, y, z in added:
            row = (2 * x, 2 * y, 2 * z, 1.0)
            squared = x * x + y * y + z * z
            for i in range(4):
                self.moments[i] += row[i] * squared
                for j in range(4):
                    self.normal[i][j] += row[i] * row[j]
        self.points.extend(added)
        if not self.points:
            return
        centre, radius = self._sphere()
        if self.centre is None or math.dist(centre, self.centre) > self.SHIFT * radius:
            self.centre = centre
            added = self.points
            self.visited = set()
        self.visited.update(index for index in map(self._region, added) if index is not None)

    def _sphere(self) -> tuple[Vector, float]:
        """The fitted centre and radius; the mean and a unit radius while the fit is undetermined
        (fewer than four readings, or all in one plane)."""
        solution = _solve(self.normal, self.moments)
        if solution is not None:
            cx, cy, cz, k = solution
            squared = k + cx * cx + cy * cy + cz * cz
            if squared > 0:
                return (cx, cy, cz), math.sqrt(squared)
        return fieldcheck.centroid(self.points), 1.0

    def _region(self, point: Vector) -> int | None:
        assert self.centre is not None
        return fieldcheck.region(
            (point[0] - self.centre[0], point[1] - self.centre[1], point[2] - self.centre[2])
        )

    def share(self) -> float:
        return len(self.visited) / (fieldcheck.BANDS * fieldcheck.SECTORS)


def _solve(matrix: list[list[float]], vector: list[float]) -> list[float] | None:
    """The solution of a small linear system by elimination with partial pivoting; None when
    the matrix is singular (relative to its largest entry)."""
    n = len(vector)
    rows = [list(matrix[i]) + [vector[i]] for i in range(n)]
    scale = max((abs(value) for row in matrix for value in row), default=0.0)
    for column in range(n):
        pivot = max(range(column, n), key=lambda r: abs(rows[r][column]))
        if abs(rows[pivot][column]) <= 1e-12 * scale:
            return None
        rows[column], rows[pivot] = rows[pivot], rows[column]
        for r in range(column + 1, n):
            factor = rows[r][column] / rows[column][column]
            for c in range(column, n + 1):
                rows[r][c] -= factor * rows[column][c]
    solution = [0.0] * n
    for r in reversed(range(n)):
        solution[r] = (rows[r][n] - sum(rows[r][c] * solution[c] for c in range(r + 1, n))) / rows[r][r]
    return solution
