"""C++ helpers of the tyrn package (the extension module tyrn._native)."""

from collections.abc import Sequence
from typing import SupportsFloat, SupportsIndex, Union

_Float = Union[float, SupportsFloat, SupportsIndex]

def fit_ellipsoid(
    samples: Sequence[Sequence[_Float]],
) -> tuple[tuple[float, float, float], tuple[float, float, float, float, float, float, float, float, float]] | None:
    """The magnetometer calibration that the library's calibration session computes from
    these readings: (offsets, row-major scale_matrix), or None."""

def f32_text(value: _Float) -> str:
    """The shortest decimal text that reads back to the same single-precision value."""
