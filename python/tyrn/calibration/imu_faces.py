"""Which face the board lies on and whether it lies still, from its IMU readings as they come.

A face is named by the body axis that points up ("+Z up" lies flat). The accelerometer sits
turned -45 degrees about z in the body, so its readings are turned back before the dominant
axis is taken, and a face's ideal reading (1 g up) is turned into the sensor's frame.
Stillness is a window of WINDOW_SECONDS (on the board's clock) in which neither sensor varies
more than its noise would; each face is collected for a few seconds of one still stretch.
"""

from __future__ import annotations

import math
from collections import deque
from dataclasses import dataclass

import tyrn_client

from ..fieldcheck import Vector, centroid

FACES = ("+Z up", "-Z up", "+X up", "-X up", "+Y up", "-Y up")
_AXES = {"X": 0, "Y": 1, "Z": 2}
MOUNTING_RADIANS = math.radians(45.0)  # the turn from the sensor's frame to the body's

WINDOW_SECONDS = 0.5
ACCEL_STILL_GS = 0.02  # the largest standard deviation of an axis over the window
GYRO_STILL_DEG_PER_S = 1.0
GYRO_TURNING_DEG_PER_S = 5.0  # a mean rate above this is a turn, whatever the offsets
FACE_ALIGNMENT = 0.9  # the up axis carries at least this share of gravity (within about 25 degrees)


@dataclass(frozen=True)
class ImuSample:
    seconds: float  # on the board's clock
    acceleration: Vector  # g, in the sensor's frame
    rate: Vector  # deg/s


def sample_of(packet: tyrn_client.TYRNDataPacket) -> ImuSample:
    return ImuSample(
        packet.timestamp_seconds,
        (packet.raw_acceleration_x_gs, packet.raw_acceleration_y_gs, packet.raw_acceleration_z_gs),
        (
            packet.raw_angular_rate_x_deg_per_s,
            packet.raw_angular_rate_y_deg_per_s,
            packet.raw_angular_rate_z_deg_per_s,
        ),
    )


def _turn(vector: Vector, radians: float) -> Vector:
    c, s = math.cos(radians), math.sin(radians)
    x, y, z = vector
    return (c * x - s * y, s * x + c * y, z)


def face_of(acceleration: Vector) -> str | None:
    """The face whose up axis the reading points along; None when it lies between faces."""
    body = _turn(acceleration, MOUNTING_RADIANS)
    norm = math.sqrt(sum(value * value for value in body))
    if not math.isfinite(norm) or norm == 0.0:
        return None
    axis = max(range(3), key=lambda index: abs(body[index]))
    if abs(body[axis]) < FACE_ALIGNMENT * norm:
        return None
    return f"{'+' if body[axis] > 0 else '-'}{'XYZ'[axis]} up"


def face_reading(face: str) -> Vector:
    """What a perfect accelerometer reads lying on `face`: 1 g along its up axis, in the
    sensor's frame."""
    up = [0.0, 0.0, 0.0]
    up[_AXES[face[1]]] = 1.0 if face[0] == "+" else -1.0
    return _turn((up[0], up[1], up[2]), -MOUNTING_RADIANS)


class StillWindow:
    """The last `seconds` of samples, with running sums so that each sample costs the same
    whatever the rate."""

    CHANNELS = 6  # three accelerations, three rates

    def __init__(self, seconds: float = WINDOW_SECONDS) -> None:
        self.seconds = seconds
        self.samples: deque[ImuSample] = deque()
        self._sums = [0.0] * self.CHANNELS
        self._squares = [0.0] * self.CHANNELS
        self._bad = 0  # samples with a value that is not finite

    def add(self, sample: ImuSample) -> None:
        if self.samples and sample.seconds < self.samples[-1].seconds:
            self.clear()  # the board's clock started over (a reboot)
        self._count(sample, 1.0)
        self.samples.append(sample)
        while sample.seconds - self.samples[0].seconds > self.seconds:
            self._count(self.samples.popleft(), -1.0)

    def clear(self) -> None:
        self.samples.clear()
        self._sums = [0.0] * self.CHANNELS
        self._squares = [0.0] * self.CHANNELS
        self._bad = 0

    def _count(self, sample: ImuSample, sign: float) -> None:
        values = sample.acceleration + sample.rate
        if not all(math.isfinite(value) for value in values):
            self._bad += int(sign)
            return
        for channel, value in enumerate(values):
            self._sums[channel] += sign * value
            self._squares[channel] += sign * value * value

    def mean_acceleration(self) -> Vector:
        count = len(self.samples)
        return (self._sums[0] / count, self._sums[1] / count, self._sums[2] / count)

    def still(self) -> bool:
        """Whether the window is full and shows a board at rest."""
        count = len(self.samples)
        if self._bad or count < 2 or self.samples[-1].seconds - self.samples[0].seconds < 0.9 * self.seconds:
            return False
        means = [total / count for total in self._sums]
        deviations = [math.sqrt(max(0.0, square / count - mean * mean)) for square, mean in zip(self._squares, means)]
        return (
            max(deviations[:3]) < ACCEL_STILL_GS
            and max(deviations[3:]) < GYRO_STILL_DEG_PER_S
            and math.sqrt(sum(mean * mean for mean in means[3:])) < GYRO_TURNING_DEG_PER_S
        )

    def lying(self) -> str | None:
        """The face the board lies still on; None while it moves or stands between faces."""
        return face_of(self.mean_acceleration()) if self.still() else None


@dataclass
class FaceReadings:
    """One face's still stretch: its mean acceleration and its rates."""

    face: str
    acceleration: Vector
    rates: list[Vector]
    count: int


class FaceCollector:
    """Collects each face for `face_seconds` of one still stretch; a stretch cut short (the
    board moved, or turned to another face) is dropped and starts again."""

    def __init__(self, face_seconds: float, window_seconds: float = WINDOW_SECONDS) -> None:
        self.face_seconds = face_seconds
        self.window = StillWindow(window_seconds)
        self.done: dict[str, FaceReadings] = {}
        self.stretch: list[ImuSample] = []
        self.lying: str | None = None  # the face the board lies still on now

    def add(self, sample: ImuSample) -> str | None:
        """Takes one sample; the face it completed, if any."""
        self.window.add(sample)
        lying = self.window.lying()
        if lying != self.lying or lying in self.done:
            self.stretch = []
        self.lying = lying
        if lying is None or lying in self.done:
            return None
        self.stretch.append(sample)
        if self.collected() < self.face_seconds:
            return None
        self.done[lying] = FaceReadings(
            lying, centroid([s.acceleration for s in self.stretch]), [s.rate for s in self.stretch], len(self.stretch)
        )
        self.stretch = []
        return lying

    def collected(self) -> float:
        """Seconds of the face in hand collected so far."""
        return self.stretch[-1].seconds - self.stretch[0].seconds if len(self.stretch) > 1 else 0.0

    def missing(self) -> list[str]:
        return [face for face in FACES if face not in self.done]
