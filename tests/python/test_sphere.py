"""The sphere's regions and coverage, and the correction a calibration applies (tyrn.fieldcheck)."""

from __future__ import annotations

import math

from tyrn import fieldcheck


def sphere(n: int, radius: float = 48.0, centre=(0.0, 0.0, 0.0)) -> list[tuple[float, float, float]]:
    """n nearly evenly spread points (a Fibonacci lattice)."""
    golden = math.pi * (3 - math.sqrt(5))
    points = []
    for i in range(n):
        z = 1 - 2 * (i + 0.5) / n
        r = math.sqrt(1 - z * z)
        points.append((centre[0] + radius * r * math.cos(golden * i),
                       centre[1] + radius * r * math.sin(golden * i),
                       centre[2] + radius * z))
    return points


def test_sphere_regions_have_equal_area_and_coverage_counts_visited_ones():
    points = sphere(20000)
    counts = [0] * 100
    for point in points:
        counts[fieldcheck.region(point)] += 1
    assert min(counts) > 0.95 * 200 and max(counts) < 1.05 * 200
    assert fieldcheck.coverage(points) == 1.0
    assert fieldcheck.coverage([p for p in points if p[2] > 0]) == 0.5
    assert fieldcheck.coverage([(1.0, 2.0, 3.0)] * 50 + [(0.0, 0.0, 0.0)]) == 0.01


def test_correction_applies_the_row_major_matrix_to_the_offset_reading():
    matrix = [1, 2, 0, 0, 1, 0, 0, 0, 3]  # not symmetric, so rows and columns tell apart
    assert fieldcheck.correct([(11.0, 21.0, 31.0)], [10, 20, 30], matrix) == [(3.0, 1.0, 3.0)]
