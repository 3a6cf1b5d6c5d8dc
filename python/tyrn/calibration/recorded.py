"""A calibration from a recording instead of the live board.

The board corrects its magnetometer and IMU readings with the calibration it holds, and a
recording says in its metadata which that was; the readings are taken back to what the
sensors gave (`raw`), so that the fit is the one the live command makes on a neutral board.
The magnetometer's fit and judgement are `magnetometer_fit`'s; besides, a recording has no
one to turn the board again, so one that covers too little of the sphere is refused rather
than warned about. Periods where the board lay still give the gyroscope's offsets.

Needs numpy (the `analysis` extra).
"""

from __future__ import annotations

import json
from collections.abc import Mapping, Sequence
from dataclasses import dataclass
from typing import Any

from ..fieldcheck import Vector
from ..recording.schema import CALIBRATION
from .imu_columns import ACCELEROMETER, GYROSCOPE, MAGNETOMETER, sample_rate, stacked
from .magnetometer import NEUTRAL_MATRIX, NEUTRAL_OFFSETS, MagnetometerCalibration
from .magnetometer_fit import MIN_READINGS, POOR_COVERAGE, Fit, fit_readings
from .still import StillPeriods, still_periods

# A field whose fitted length is not well above the readings' own noise was not turned: the
# fit then follows the noise, and its corrected directions look like a covered sphere.
MIN_FIELD_TO_NOISE = 10.0


class Unreadable(ValueError):
    """The recording cannot give readings; the message is one line for the user."""


@dataclass
class Correction:
    """A correction the board applied: corrected = matrix · (raw − offsets)."""

    offsets: tuple[float, ...]
    matrix: tuple[float, ...]

    def undo(self, numpy: Any, corrected: Any) -> Any:
        """The raw readings (rows) behind corrected ones."""
        matrix = numpy.asarray(self.matrix, dtype=numpy.float64).reshape(3, 3)
        if not numpy.all(numpy.isfinite(matrix)) or abs(numpy.linalg.det(matrix)) < 1e-9:
            raise Unreadable("the calibration the recording was made with cannot be undone (its matrix is singular)")
        return numpy.linalg.solve(matrix, corrected.T).T + numpy.asarray(self.offsets, dtype=numpy.float64)


def in_force(metadata: Mapping[str, Mapping[str, str]], offsets: str, matrix: str) -> Correction | None:
    """The correction named in the recording's calibration record; None when it has none."""
    record = metadata.get(CALIBRATION, {})
    try:
        values = json.loads(record[offsets]), json.loads(record[matrix])
    except (KeyError, ValueError):
        return None
    if not (isinstance(values[0], list) and len(values[0]) == 3 and isinstance(values[1], list) and len(values[1]) == 9):
        return None
    try:
        return Correction(tuple(map(float, values[0])), tuple(map(float, values[1])))
    except (TypeError, ValueError):
        return None


@dataclass
class RecordedReadings:
    """What a recording gives a calibration."""

    magnetic: list[Vector]  # raw, finite
    rate: float  # packets per second
    still: StillPeriods
    gyroscope_offsets: tuple[float, float, float] | None  # None without still periods
    gyroscope_matrix: tuple[float, ...]  # the gyroscope matrix in force, which the offsets go with
    notes: list[str]  # what the user should know about how they were taken


def readings_of(numpy: Any, columns: Mapping[str, Any], metadata: Mapping[str, Mapping[str, str]]) -> RecordedReadings:
    """The raw readings of a recording's columns (numpy arrays) and metadata."""
    notes = []
    rate = sample_rate(numpy, columns)
    if rate is None:
        raise Unreadable("the recording's board times do not advance: no rate to take the readings at")

    magnetic = in_force(metadata, "magnetometer_offsets", "magnetometer_scale_matrix")
    if magnetic is None:
        notes.append("the recording does not say which magnetometer calibration was in force; its readings are taken as raw")
        magnetic = Correction(NEUTRAL_OFFSETS, NEUTRAL_MATRIX)
    field = magnetic.undo(numpy, stacked(numpy, columns, MAGNETOMETER))
    field = field[numpy.all(numpy.isfinite(field), axis=1)]

    imu = in_force(metadata, "imu_gyroscope_offsets", "imu_gyroscope_scale_matrix") or Correction(
        NEUTRAL_OFFSETS, NEUTRAL_MATRIX
    )
    gyro = imu.undo(numpy, stacked(numpy, columns, GYROSCOPE))
    still = still_periods(numpy, gyro, stacked(numpy, columns, ACCELEROMETER), rate)
    offsets = None
    if still.samples:
        mean = numpy.mean(gyro[still.mask], axis=0)
        offsets = (float(mean[0]), float(mean[1]), float(mean[2]))
    return RecordedReadings(
        magnetic=list(map(tuple, field.tolist())),
        rate=rate,
        still=still,
        gyroscope_offsets=offsets,
        gyroscope_matrix=imu.matrix,
        notes=notes,
    )


def fit_recorded(numpy: Any, readings: Sequence[Vector]) -> Fit | str:
    """The live command's fit and judgement of the readings, or why none is worth applying."""
    if len(readings) < MIN_READINGS:
        return f"Too few readings ({len(readings)}) to fit a calibration: at least {MIN_READINGS} are needed."
    fit = fit_readings(readings)
    too_little = "The readings cover too little of the sphere to calibrate: the board was hardly turned"
    if fit is None:
        return f"{too_little} (they do not lie around a centre)."
    raw = numpy.asarray(readings, dtype=numpy.float64)
    noise = float(numpy.median(numpy.std(numpy.diff(raw, axis=0), axis=0))) / numpy.sqrt(2.0)
    length = float(numpy.mean(numpy.linalg.norm(numpy.asarray(fit.corrected), axis=1)))
    if not length > MIN_FIELD_TO_NOISE * noise:
        return f"{too_little} (the field changes no more than its noise)."
    if fit.judgement.coverage < POOR_COVERAGE:
        return f"{too_little} ({fit.judgement.coverage:.0%}; at least {POOR_COVERAGE:.0%} is needed)."
    return fit


class RecordedMagnetometerCalibration(MagnetometerCalibration):
    """The live command's safe sequence with the readings of a recording: the board's
    magnetometer calibration is kept, the fit applied and read back, the kept one written
    back on any failure; no reset is needed, as nothing is collected from the board."""

    RESETS = False

    def __init__(self, *args: Any, numpy: Any, source: str, **kwargs: Any) -> None:
        super().__init__(*args, **kwargs)
        self.numpy = numpy
        self.source = source

    def fit(self, readings: Sequence[Vector]) -> Fit | str:
        return fit_recorded(self.numpy, readings)

    def plan(self) -> list[str]:
        return [
            f"Next a calibration is fitted to the readings of {self.source};",
            "it is applied and read back if it makes the field more uniform.",
        ]
