"""The channels a recording carries beside the telemetry, in schemas that viewers know
without setup: the board's attitude as foxglove.FrameTransform on ATTITUDE_TOPIC (a 3D
panel turns the board with it) and what happened to the board as foxglove.Log on
EVENTS_TOPIC.

The schemas and the messages come from the foxglove-schemas-protobuf package (the `record`
extra); where it is missing, recordings carry the telemetry alone.
"""

from __future__ import annotations

import enum
from collections.abc import Iterator, Sequence
from dataclasses import dataclass
from typing import Any

import tyrn_client

from ..extras import MissingExtra, require

ATTITUDE_TOPIC = "/tyrn/attitude"
EVENTS_TOPIC = "/tyrn/events"
PARENT_FRAME = "world"
CHILD_FRAME = "tyrn"
# One attitude per this much of the board's time: a 3D panel draws some 60 frames a second,
# and every packet's attitude would double the size of a 1 kHz recording.
ATTITUDE_SECONDS = 0.01
EVENT_SOURCE = "tyrn"


class Level(enum.IntEnum):
    """foxglove.Log's levels."""

    INFO = 2
    WARNING = 3
    ERROR = 4


@dataclass(frozen=True)
class StandardChannel:
    topic: str
    schema_name: str
    schema: bytes  # a serialized google.protobuf.FileDescriptorSet


def descriptor_set(message_class: Any) -> bytes:
    """The FileDescriptorSet of a generated message class: its file and every file it imports."""
    descriptor_pb2: Any = require("google.protobuf.descriptor_pb2", "record", "writing a recording")
    files = descriptor_pb2.FileDescriptorSet()
    seen: set[str] = set()

    def add(file: Any) -> None:
        if file.name in seen:
            return
        seen.add(file.name)
        for dependency in file.dependencies:
            add(dependency)
        file.CopyToProto(files.file.add())

    add(message_class.DESCRIPTOR.file)
    return bytes(files.SerializeToString())


class StandardMessages:
    """Makes the attitude and event messages. Raises MissingExtra without the package."""

    def __init__(self) -> None:
        transform: Any = require("foxglove_schemas_protobuf.FrameTransform_pb2", "record", "writing a recording")
        log: Any = require("foxglove_schemas_protobuf.Log_pb2", "record", "writing a recording")
        self.channels = (
            StandardChannel(ATTITUDE_TOPIC, "foxglove.FrameTransform", descriptor_set(transform.FrameTransform)),
            StandardChannel(EVENTS_TOPIC, "foxglove.Log", descriptor_set(log.Log)),
        )
        # One message each, refilled for every packet: cheaper than a new one each time.
        self._transform = transform.FrameTransform(parent_frame_id=PARENT_FRAME, child_frame_id=CHILD_FRAME)
        self._log = log.Log(name=EVENT_SOURCE)
        self._last_attitude: float | None = None

    def attitudes(self, packets: Sequence[tyrn_client.TYRNDataPacket], host_time_ns: int) -> Iterator[bytes]:
        """The attitude of the packets, one per ATTITUDE_SECONDS of the board's time; a board
        whose clock went back starts again."""
        message = self._transform
        message.timestamp.FromNanoseconds(host_time_ns)
        for packet in packets:
            stamp = packet.timestamp_seconds
            last = self._last_attitude
            if last is not None and last <= stamp < last + ATTITUDE_SECONDS:
                continue
            self._last_attitude = stamp
            message.translation.z = packet.est_position_z_meters
            rotation = message.rotation
            rotation.w = packet.est_quaternion_w
            rotation.x = packet.est_quaternion_x
            rotation.y = packet.est_quaternion_y
            rotation.z = packet.est_quaternion_z
            yield message.SerializeToString()

    def event(self, text: str, level: Level, host_time_ns: int) -> bytes:
        message = self._log
        message.timestamp.FromNanoseconds(host_time_ns)
        message.level = int(level)
        message.message = text
        return bytes(message.SerializeToString())


def standard_messages() -> StandardMessages | None:
    """The maker of the standard channels' messages; None where the package is missing."""
    try:
        return StandardMessages()
    except MissingExtra:
        return None
