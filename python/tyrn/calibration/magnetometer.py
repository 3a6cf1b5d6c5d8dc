"""The magnetometer's calibration: the safe sequence (`flow`) for its offsets and matrix.

The readings are the field in microteslas; the fit is the library's own ellipsoid fit, judged
by how uniform it makes the field's length and how much of the sphere the readings covered
(`magnetometer_fit`), and a live coverage figure follows the collection (`live_coverage`).
The IMU's part of the board's calibration is never written, so it never needs restoring.
"""

from __future__ import annotations

import functools
from collections.abc import Sequence

import tyrn_client

from ..fieldcheck import Vector
from .flow import CalibrationFlow, Values
from .live_coverage import LiveCoverage
from .magnetometer_fit import MIN_READINGS, Fit, calibration_lines, fit_readings

NEUTRAL_OFFSETS = (0.0, 0.0, 0.0)
NEUTRAL_MATRIX = (1.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 1.0)


def field(packet: tyrn_client.TYRNDataPacket) -> Vector:
    return (
        packet.magnetic_field_x_microteslas,
        packet.magnetic_field_y_microteslas,
        packet.magnetic_field_z_microteslas,
    )


class MagnetometerCalibration(CalibrationFlow[Fit]):
    """One run; `coverage` estimates the share of the sphere covered while it collects."""

    NEUTRAL: Values = (NEUTRAL_OFFSETS, NEUTRAL_MATRIX)
    PART = "magnetometer"
    VALUE_NAMES = ("magnetometer_offsets", "magnetometer_scale_matrix")

    @functools.cached_property
    def coverage(self) -> LiveCoverage:
        return LiveCoverage()

    def part_of(self, values: tyrn_client.CalibrationValues) -> Values:
        return (values.magnetometer_offsets, values.magnetometer_scale_matrix)

    def write(self, client: tyrn_client.TYRNClient, values: Values) -> bool:
        offsets, matrix = values
        return client.set_magnetometer_calibration(offsets, matrix, timeout_seconds=self.timeout)

    def describe(self, values: Values) -> list[str]:
        offsets, matrix = values
        return calibration_lines(offsets, matrix)

    def reading(self, packet: tyrn_client.TYRNDataPacket) -> Vector:
        return field(packet)

    def took(self, readings: Sequence[Vector]) -> None:
        self.coverage.extend(readings)

    def fit(self, readings: Sequence[Vector]) -> Fit | str:
        if len(readings) < MIN_READINGS:
            return f"Too few readings ({len(readings)}) to fit a calibration: at least {MIN_READINGS} are needed."
        fit = fit_readings(readings)
        if fit is None:
            return "The readings could not be fitted: they do not lie around a centre."
        return fit

    def plan(self) -> list[str]:
        return [
            "Next its magnetometer calibration is reset to neutral and readings are collected "
            f"for {self.duration:g} s;",
            "a calibration fitted to them is applied and read back if it makes the field more uniform.",
        ]

    def instruction(self) -> str:
        return "turn the board slowly through every orientation"
