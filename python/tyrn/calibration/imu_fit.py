"""The accelerometer's six-face fit and the gyroscope's offsets, and their judgement.

Lying still on a face, a perfect accelerometer reads 1 g along that face's up axis. The board
corrects a reading m to C (m - o); the fit takes C and o as the affine map that best takes the
six faces' mean readings to their ideal readings, by least squares: each face gives three
equations C m + b = t (b = -C o), so six faces give eighteen for the twelve unknowns, enough
for the full matrix (scale, misalignment, and any small turn of the table). The gyroscope's
offsets are its mean rate over the still stretches; its matrix, which a board at rest cannot
show, stays as the board had it.

Judged by the residual of |g|: the root mean square, over the faces, of how far the length
of the mean reading is from 1 g, before and after the correction; and per face, how far the
corrected reading is from the face's ideal one.
"""

from __future__ import annotations

import math
import struct
from collections.abc import Mapping, Sequence
from dataclasses import dataclass

from ..extras import require
from ..fieldcheck import Vector, correct
from .flow import Values
from .imu_faces import FACES, FaceReadings, face_reading

POOR_FACE_GS = 0.01  # a face corrected this far from its ideal reading was not lying square
# A residual this small is noise: an IMU that needs no correction still gets its fit applied.
NOISE_RESIDUAL_GS = 0.0005


def _single(values: Sequence[float]) -> tuple[float, ...]:
    """The values as the board keeps them, in 32-bit floats, so that they read back the same."""
    return struct.unpack(f"<{len(values)}f", struct.pack(f"<{len(values)}f", *values))


def _length(vector: Sequence[float]) -> float:
    return math.sqrt(sum(value * value for value in vector))


def _residual(vectors: Sequence[Vector]) -> float:
    return math.sqrt(sum((_length(vector) - 1.0) ** 2 for vector in vectors) / len(vectors))


@dataclass
class FaceAgreement:
    face: str
    length_before: float  # |g| of the mean reading, in g
    length_after: float
    error_after: float  # distance of the corrected reading from the face's ideal one, in g


@dataclass
class ImuFit:
    """An IMU calibration fitted to the faces, and how good it is on them."""

    accel_offsets: tuple[float, float, float]
    accel_matrix: tuple[float, ...]  # 9 values, row-major
    gyro_offsets: tuple[float, float, float]
    gyro_matrix: tuple[float, ...]  # as the board had it
    faces: list[FaceAgreement]
    residual_before: float  # g
    residual_after: float
    gyro_readings: int

    @property
    def values(self) -> Values:
        return (self.accel_offsets, self.accel_matrix, self.gyro_offsets, self.gyro_matrix)

    def report(self) -> list[str]:
        lines = [
            f"Residual of |g| over the six faces: {self.residual_before * 1000:.2f} mg before correction, "
            f"{self.residual_after * 1000:.3f} mg after",
            "Per face (|g| before, after; distance from the ideal reading after):",
        ]
        for face in self.faces:
            lines.append(
                f"  {face.face}: {face.length_before:.4f} g, {face.length_after:.4f} g; "
                f"{face.error_after * 1000:.2f} mg"
            )
        lines.append(f"Gyroscope offsets from {self.gyro_readings} still readings.")
        worst = max(self.faces, key=lambda face: face.error_after)
        if worst.error_after > POOR_FACE_GS:
            lines.append(
                f"Warning: the face {worst.face} is {worst.error_after * 1000:.0f} mg from its ideal reading "
                "after correction: lay the board square on each face and calibrate again."
            )
        return lines

    def refusal(self) -> str | None:
        if self.residual_after < max(self.residual_before, NOISE_RESIDUAL_GS):
            return None
        return "The correction does not bring the faces' |g| closer to 1 g, so it is not applied."

    def figures(self) -> dict[str, float | int | None]:
        """The judgement's figures for scripts (`tyrn.calibration.result`)."""
        shown: dict[str, float | int | None] = {
            "residual_before_gs": self.residual_before,
            "residual_after_gs": self.residual_after,
            "gyroscope_readings": self.gyro_readings,
        }
        for face in self.faces:
            shown[f"{face.face} length_before_gs"] = face.length_before
            shown[f"{face.face} length_after_gs"] = face.length_after
            shown[f"{face.face} error_after_gs"] = face.error_after
        return shown


def calibration_lines(values: Values) -> list[str]:
    """The four arrays, one a line."""
    names = ("accelerometer offsets", "accelerometer matrix", "gyroscope offsets", "gyroscope matrix")
    return [f"  {name}: [{', '.join(f'{value:.6f}' for value in array)}]" for name, array in zip(names, values)]


def fit_faces(faces: Mapping[str, FaceReadings], gyro_matrix: Sequence[float]) -> ImuFit | str:
    """The calibration from the six faces' readings, judged; why there is none otherwise."""
    np = require("numpy", "imu", "The IMU calibration")
    missing = [face for face in FACES if face not in faces]
    if missing:
        return f"No still readings of {', '.join(missing)}."
    means = [faces[face].acceleration for face in FACES]
    if not all(math.isfinite(value) for mean in means for value in mean):
        return "The faces' readings are not all finite numbers."
    design = np.array([[*mean, 1.0] for mean in means])
    targets = np.array([face_reading(face) for face in FACES])
    solution, *_ = np.linalg.lstsq(design, targets, rcond=None)
    matrix = solution[:3].T
    if abs(np.linalg.det(matrix)) < 1e-6:
        return "The faces' readings do not span three axes: the board was not turned onto each face."
    offsets = -np.linalg.solve(matrix, solution[3])
    rates = [rate for face in FACES for rate in faces[face].rates]
    gyro = np.mean(np.array(rates), axis=0)
    x, y, z = _single([float(value) for value in offsets])
    accel_offsets = (x, y, z)
    accel_matrix = _single([float(value) for value in matrix.reshape(9)])
    gx, gy, gz = _single([float(value) for value in gyro])
    corrected = correct(means, accel_offsets, accel_matrix)
    return ImuFit(
        accel_offsets=accel_offsets,
        accel_matrix=accel_matrix,
        gyro_offsets=(gx, gy, gz),
        gyro_matrix=_single(gyro_matrix),
        faces=[
            FaceAgreement(face, _length(mean), _length(after), math.dist(after, face_reading(face)))
            for face, mean, after in zip(FACES, means, corrected)
        ],
        residual_before=_residual(means),
        residual_after=_residual(corrected),
        gyro_readings=len(rates),
    )
