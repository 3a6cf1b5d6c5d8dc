"""How good a magnetometer calibration is, judged from the readings it was made from.

Two measures:
- spread: the standard deviation of the field's length over its mean. The earth's field has
  one length in every orientation, so a well-corrected magnetometer shows a small spread.
- coverage: the share of 100 equal-area regions of the sphere that the corrected field's
  direction visited. A fit from readings that saw only part of the sphere is poorly
  constrained, however small its spread.
"""

from __future__ import annotations

import math
from collections.abc import Iterable, Sequence

Vector = tuple[float, float, float]

BANDS = 10  # equal steps of z = cos(theta) cut the sphere into bands of equal area...
SECTORS = 10  # ...and equal steps of longitude cut each band into equal regions


def correct(points: Iterable[Vector], offsets: Sequence[float], matrix: Sequence[float]) -> list[Vector]:
    """Applies the board's correction to raw readings: matrix (row-major) times (point - offsets)."""
    m = matrix
    corrected = []
    for x, y, z in points:
        cx, cy, cz = x - offsets[0], y - offsets[1], z - offsets[2]
        corrected.append(
            (
                m[0] * cx + m[1] * cy + m[2] * cz,
                m[3] * cx + m[4] * cy + m[5] * cz,
                m[6] * cx + m[7] * cy + m[8] * cz,
            )
        )
    return corrected


def spread(points: Sequence[Vector]) -> float:
    """Standard deviation of the vectors' lengths over their mean (NaN without points)."""
    lengths = [math.sqrt(x * x + y * y + z * z) for x, y, z in points]
    if not lengths:
        return math.nan
    mean = sum(lengths) / len(lengths)
    if mean == 0:
        return math.nan
    variance = sum((length - mean) ** 2 for length in lengths) / len(lengths)
    return math.sqrt(variance) / mean


def region(point: Vector) -> int | None:
    """Index 0..99 of the equal-area region the vector's direction falls in (None for zero)."""
    x, y, z = point
    length = math.sqrt(x * x + y * y + z * z)
    if length == 0 or not math.isfinite(length):
        return None
    band = min(BANDS - 1, int((z / length + 1.0) / 2.0 * BANDS))
    longitude = math.atan2(y, x) + math.pi  # 0 .. 2 pi
    sector = min(SECTORS - 1, int(longitude / (2 * math.pi) * SECTORS))
    return band * SECTORS + sector


def coverage(points: Iterable[Vector]) -> float:
    """Share (0 to 1) of the sphere's regions that the vectors' directions fell in."""
    visited = {index for index in map(region, points) if index is not None}
    return len(visited) / (BANDS * SECTORS)


def centroid(points: Sequence[Vector]) -> Vector:
    """The mean of the points; a rough centre of raw readings when there is no fit."""
    n = len(points)
    return (
        sum(p[0] for p in points) / n,
        sum(p[1] for p in points) / n,
        sum(p[2] for p in points) / n,
    )
