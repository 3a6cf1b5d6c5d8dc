"""The magnetometer's recent directions and the share of the sphere they cover.

Coverage is the calibration judgement's own (`tyrn.fieldcheck`): the share of its equal-area
regions that the field's direction visited. The page draws the same regions from the band
and sector counts it is sent, and shades the ones listed here.
"""

from __future__ import annotations

from collections import deque

from .. import fieldcheck
from ..fieldcheck import Vector

REGIONS = fieldcheck.BANDS * fieldcheck.SECTORS
READINGS_PER_FRAME = 2  # a display frame adds at most this many readings
CAPACITY = 3600  # 30 s of display frames at 60 a second


class MagSphere:
    """The last CAPACITY readings it was given, and which regions their directions fall in."""

    def __init__(self, capacity: int = CAPACITY) -> None:
        self._regions: deque[int | None] = deque()
        self._capacity = capacity
        self._counts = [0] * REGIONS
        self._covered = 0
        self.changed = False  # set when the covered regions change; the reader clears it

    def add(self, reading: Vector) -> None:
        if len(self._regions) == self._capacity:
            self._forget(self._regions.popleft())
        index = fieldcheck.region(reading)
        self._regions.append(index)
        if index is not None:
            self._counts[index] += 1
            if self._counts[index] == 1:
                self._covered += 1
                self.changed = True

    def _forget(self, index: int | None) -> None:
        if index is None:
            return
        self._counts[index] -= 1
        if self._counts[index] == 0:
            self._covered -= 1
            self.changed = True

    def clear(self) -> None:
        self._regions.clear()
        self._counts = [0] * REGIONS
        self._covered = 0
        self.changed = True

    def coverage(self) -> float:
        return self._covered / REGIONS

    def covered(self) -> list[int]:
        return [index for index, count in enumerate(self._counts) if count]
