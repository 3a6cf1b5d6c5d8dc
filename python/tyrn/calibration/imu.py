"""The IMU's calibration: the safe sequence (`flow`) for the accelerometer's offsets and matrix
and the gyroscope's offsets, from the board laid still on each of its six faces.

The collection lasts until every face is collected (`imu_faces`), or until no new face came
for `face_timeout` seconds: the fit then refuses for the faces still missing, and the kept
calibration goes back. The fit and its judgement are `imu_fit`'s.
"""

from __future__ import annotations

import functools
import time
from collections.abc import Callable, Sequence

import tyrn_client

from ..fieldcheck import Vector
from .flow import CalibrationFlow, Values
from .imu_faces import FACES, FaceCollector, sample_of
from .imu_fit import ImuFit, calibration_lines, fit_faces

DEFAULT_FACE_TIMEOUT_SECONDS = 60.0
DEFAULT_FACE_SECONDS = 3.0
NEUTRAL_OFFSETS = (0.0, 0.0, 0.0)
NEUTRAL_MATRIX = (1.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 1.0)


class ImuCalibration(CalibrationFlow[ImuFit]):
    """One run; `faces` tells which faces are done and which one is being collected."""

    NEUTRAL: Values = (NEUTRAL_OFFSETS, NEUTRAL_MATRIX, NEUTRAL_OFFSETS, NEUTRAL_MATRIX)
    PART = "IMU"
    VALUE_NAMES = (
        "imu_accelerometer_offsets",
        "imu_accelerometer_scale_matrix",
        "imu_gyroscope_offsets",
        "imu_gyroscope_scale_matrix",
    )

    def __init__(
        self,
        timeout: float,
        face_timeout: float,
        face_seconds: float,
        *,
        say: Callable[..., None],
        stop: Callable[[], str | None],
        how_to_stop: str,
        clock: Callable[[], float] = time.monotonic,
    ) -> None:
        super().__init__(timeout, face_timeout, say=say, stop=stop, how_to_stop=how_to_stop, clock=clock)
        self.face_seconds = face_seconds
        self._last_face: float | None = None  # on `clock`, when the last face was done (or the start)

    @functools.cached_property
    def faces(self) -> FaceCollector:
        return FaceCollector(self.face_seconds)

    def part_of(self, values: tyrn_client.CalibrationValues) -> Values:
        return (
            values.imu_accelerometer_offsets,
            values.imu_accelerometer_scale_matrix,
            values.imu_gyroscope_offsets,
            values.imu_gyroscope_scale_matrix,
        )

    def write(self, client: tyrn_client.TYRNClient, values: Values) -> bool:
        accel_offsets, accel_matrix, gyro_offsets, gyro_matrix = values
        return client.set_imu_calibration(
            accel_offsets, accel_matrix, gyro_offsets, gyro_matrix, timeout_seconds=self.timeout
        )

    def describe(self, values: Values) -> list[str]:
        return calibration_lines(values)

    def reading(self, packet: tyrn_client.TYRNDataPacket) -> Vector:
        return (packet.raw_acceleration_x_gs, packet.raw_acceleration_y_gs, packet.raw_acceleration_z_gs)

    def add(self, packets: Sequence[tyrn_client.TYRNDataPacket]) -> None:
        super().add(packets)
        for packet in packets:
            face = self.faces.add(sample_of(packet))
            if face is not None:
                self._last_face = self.clock()
                done = len(self.faces.done)
                rest = self.faces.missing()
                after = f" Next: {rest[0]}, or any other face not yet done." if rest else ""
                self.say(f"Face {face} done ({done} of {len(FACES)}).{after}")

    def fit(self, readings: Sequence[Vector]) -> ImuFit | str:
        missing = self.faces.missing()
        if missing:
            return (
                f"No new face came within {self.duration:g} s; still missing: {', '.join(missing)}. "
                "Lay the board still on each face."
            )
        assert self.kept is not None
        return fit_faces(self.faces.done, self.kept[3])

    def plan(self) -> list[str]:
        return [
            "Next its IMU calibration is reset to neutral and you lay the board still on each of its six faces",
            f"for {self.face_seconds:g} s; a calibration fitted to them is applied and read back "
            "if it brings |g| closer to 1 g on every face.",
        ]

    def instruction(self) -> str:
        return f"lay the board still on each face in turn ({', '.join(FACES)}), {self.face_seconds:g} s each"

    def collecting(self) -> str:
        return f"Collecting: {self.instruction()}; at most {self.duration:g} s for each face."

    def begin_collecting(self) -> None:
        super().begin_collecting()
        self._last_face = self.clock()

    def elapsed(self) -> float:
        """Seconds since the last face was done (or the collection began)."""
        if self._last_face is None:
            return 0.0
        return min(self.duration, self.clock() - self._last_face)

    def left(self) -> float:
        """Seconds left for the next face; 0 once every face is done or the time is up."""
        if not self.faces.missing():
            return 0.0
        return self.duration - self.elapsed()

    def progress(self) -> str:
        """Where the collection stands, in one line: the faces done and the one lying now."""
        faces = self.faces
        if not faces.missing():
            return f"all {len(FACES)} faces done"
        done = f" ({', '.join(face for face in FACES if face in faces.done)})" if faces.done else ""
        lying = f"lying still on {faces.lying}" if faces.lying is not None else "moving or between faces"
        return f"{len(faces.done)} of {len(FACES)} faces done{done}; {lying}; {self.left():.0f} s left for the next face"
