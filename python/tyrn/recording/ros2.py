"""A recording as a ROS 2 bag, written without ROS.

The bag is one MCAP file laid out as rosbag2's MCAP storage writes it: the "ros2" profile,
each message type's full definition as a "ros2msg" schema, CDR messages, and the QoS the
topic was offered with in each channel's metadata, so `ros2 bag play BAG.mcap` plays it
with no metadata.yaml beside it. Each packet becomes one message on each of TOPICS, in the
standard sensor_msgs types and SI units, stamped with the board's time on the host's clock
(see board_clock). rosbags (the `ros2` extra) gives the definitions and their encoding.

The recording is read twice, a chunk at a time: once to map the board's clock, once to
write; the bag is written as it goes, so memory does not grow with the recording.
"""

from __future__ import annotations

import io
import math
import os
from collections.abc import Callable, Sequence
from dataclasses import dataclass
from typing import Any, BinaryIO

from .. import fields
from ..extras import require
from .board_clock import BoardClock
from .reader import RawRecording, read_batches
from .schema import COLUMNS, HOST_TIME, KINDS

PROFILE = "ros2"
SCHEMA_ENCODING = "ros2msg"
MESSAGE_ENCODING = "cdr"
FRAME_ID = "tyrn"
# The message definitions of Humble, which Jazzy's sensor_msgs keep as they are.
TYPESTORE = "ROS2_HUMBLE"

IMU = "sensor_msgs/msg/Imu"
MAGNETIC_FIELD = "sensor_msgs/msg/MagneticField"
FLUID_PRESSURE = "sensor_msgs/msg/FluidPressure"
TEMPERATURE = "sensor_msgs/msg/Temperature"
TOPICS = {
    "/tyrn/imu": IMU,
    "/tyrn/magnetic_field": MAGNETIC_FIELD,
    "/tyrn/pressure": FLUID_PRESSURE,
    "/tyrn/temperature": TEMPERATURE,
}

# Each field in SI units, by the unit the field table gives it: converted here, and only here.
_SCALES = {field.name: fields.SI_FACTORS[field.unit] for field in fields.FIELDS if field.name != "timestamp_seconds"}

# builtin_interfaces/Time holds the seconds in an int32, and MCAP's log time is unsigned.
_LAST_STAMP_NS = (1 << 31) * 1_000_000_000 - 1
_COVARIANCE_SIZE = 9
# A history of this many messages, reliable, volatile, with no deadline, lifespan or lease:
# rclcpp's default publisher, written as rosbag2's version-8 metadata holds it (numbers, not
# the names of version 9).
QUEUE_DEPTH = 10
_INFINITE = (9223372036, 854775807)
# The bag's own metadata record says version 8: without it rosbag2 from Jazzy on takes its own
# newest version and would read the QoS numbers as names; Humble reads numbers anyway.
BAG_VERSION = 8
ROS_DISTRO = "humble"  # whose message definitions the bag holds


@dataclass
class BagSummary:
    packets: int = 0  # converted: each is one message on every topic
    left_out: int = 0  # without a board time that maps onto the host's clock
    first_stamp_ns: int | None = None
    last_stamp_ns: int | None = None
    bytes: int = 0


def offered_qos() -> str:
    metadata: Any = require("rosbags.rosbag2.metadata", "ros2", "writing a ROS 2 bag")
    interfaces: Any = require("rosbags.interfaces", "ros2", "writing a ROS 2 bag")
    infinite = interfaces.QosTime(*_INFINITE)
    qos = interfaces.Qos(
        history=interfaces.QosHistory.KEEP_LAST,
        depth=QUEUE_DEPTH,
        reliability=interfaces.QosReliability.RELIABLE,
        durability=interfaces.QosDurability.VOLATILE,
        deadline=infinite,
        lifespan=infinite,
        liveliness=interfaces.QosLiveliness.AUTOMATIC,
        liveliness_lease_duration=infinite,
        avoid_ros_namespace_conventions=False,
    )
    return str(metadata.dump_qos_v8([qos]))


class _Messages:
    """One message of each type, refilled for every packet: cheaper than new ones."""

    def __init__(self, frame_id: str) -> None:
        typesys: Any = require("rosbags.typesys", "ros2", "writing a ROS 2 bag")
        numpy: Any = require("numpy", "ros2", "writing a ROS 2 bag")
        self.store = typesys.get_typestore(getattr(typesys.Stores, TYPESTORE))
        types = self.store.types
        self.stamp = types["builtin_interfaces/msg/Time"](sec=0, nanosec=0)
        header = types["std_msgs/msg/Header"](stamp=self.stamp, frame_id=frame_id)
        vector = types["geometry_msgs/msg/Vector3"]
        self.orientation = types["geometry_msgs/msg/Quaternion"](x=0.0, y=0.0, z=0.0, w=1.0)
        self.angular_velocity = vector(x=0.0, y=0.0, z=0.0)
        self.linear_acceleration = vector(x=0.0, y=0.0, z=0.0)
        self.magnetic = vector(x=0.0, y=0.0, z=0.0)

        def unknown() -> Any:
            return numpy.zeros(_COVARIANCE_SIZE)  # all zeros: ROS reads "covariance unknown"

        # Element 0 at -1: ROS reads "no orientation estimate" (a quaternion of zeros).
        self.no_orientation = numpy.zeros(_COVARIANCE_SIZE)
        self.no_orientation[0] = -1.0
        self.unknown_orientation = unknown()
        self.imu = types[IMU](
            header=header,
            orientation=self.orientation,
            orientation_covariance=self.unknown_orientation,
            angular_velocity=self.angular_velocity,
            angular_velocity_covariance=unknown(),
            linear_acceleration=self.linear_acceleration,
            linear_acceleration_covariance=unknown(),
        )
        self.magnetic_field = types[MAGNETIC_FIELD](header=header, magnetic_field=self.magnetic, magnetic_field_covariance=unknown())
        # A variance of 0 is ROS's "unknown" too.
        self.pressure = types[FLUID_PRESSURE](header=header, fluid_pressure=0.0, variance=0.0)
        self.temperature = types[TEMPERATURE](header=header, temperature=0.0, variance=0.0)
        self.by_type = {IMU: self.imu, MAGNETIC_FIELD: self.magnetic_field, FLUID_PRESSURE: self.pressure, TEMPERATURE: self.temperature}

    def definition(self, message_type: str) -> str:
        text, _ = self.store.generate_msgdef(message_type, ros_version=2)
        return str(text)

    def fill(self, stamp_ns: int, value: Callable[[str], float]) -> None:
        """Sets every message to one packet: `value` gives a field in SI units."""
        self.stamp.sec, self.stamp.nanosec = divmod(stamp_ns, 1_000_000_000)
        w, x, y, z = (value(f"est_quaternion_{axis}") for axis in "wxyz")
        known = math.isfinite(w + x + y + z) and (w, x, y, z) != (0.0, 0.0, 0.0, 0.0)
        q = self.orientation
        q.w, q.x, q.y, q.z = (w, x, y, z) if known else (0.0, 0.0, 0.0, 0.0)
        self.imu.orientation_covariance = self.unknown_orientation if known else self.no_orientation
        for vector, name in (
            (self.angular_velocity, "raw_angular_rate_{}_deg_per_s"),
            (self.linear_acceleration, "raw_acceleration_{}_gs"),
            (self.magnetic, "magnetic_field_{}_microteslas"),
        ):
            vector.x, vector.y, vector.z = (value(name.format(axis)) for axis in "xyz")
        self.pressure.fluid_pressure = value("pressure_pascals")
        self.temperature.temperature = value("temperature_celsius")

    def encode(self, message_type: str) -> bytes:
        return bytes(self.store.serialize_cdr(self.by_type[message_type], message_type))


class BagWriter:
    """Writes a bag: start() with the stream, then write() with each batch of columns and
    its stamps, then finish(). Raises MissingExtra, when made, without the `ros2` extra."""

    def __init__(self, *, frame_id: str, library: str) -> None:
        self.mcap_writer: Any = require("mcap.writer", "ros2", "writing a ROS 2 bag")
        self.messages = _Messages(frame_id)
        self.qos = offered_qos()
        self.library = library
        self.writer: Any = None
        self.channels: dict[str, int] = {}  # by message type
        self.sequence = 0
        self.summary = BagSummary()

    def start(self, out: BinaryIO) -> None:
        self.writer = self.mcap_writer.Writer(out, compression=self.mcap_writer.CompressionType.ZSTD)
        self.writer.start(profile=PROFILE, library=self.library)
        for topic, message_type in TOPICS.items():
            schema = self.writer.register_schema(
                name=message_type, encoding=SCHEMA_ENCODING, data=self.messages.definition(message_type).encode()
            )
            self.channels[message_type] = self.writer.register_channel(
                topic=topic, message_encoding=MESSAGE_ENCODING, schema_id=schema, metadata={"offered_qos_profiles": self.qos}
            )

    def write(self, columns: dict[str, Sequence[float]], stamps: Sequence[int | None]) -> None:
        messages, summary = self.messages, self.summary
        for row, stamp in enumerate(stamps):
            if stamp is None or not 0 <= stamp <= _LAST_STAMP_NS:
                summary.left_out += 1
                continue
            messages.fill(stamp, lambda name: columns[name][row] * _SCALES[name])
            for message_type, channel in self.channels.items():
                self.writer.add_message(channel, stamp, messages.encode(message_type), stamp, self.sequence & 0xFFFFFFFF)
            self.sequence += 1
            summary.packets += 1
            if summary.first_stamp_ns is None:
                summary.first_stamp_ns = stamp
            summary.last_stamp_ns = stamp

    def finish(self, name: str) -> None:
        """Ends the bag, `name` its file's name as its metadata gives it."""
        self.writer.add_metadata("rosbag2", {"serialized_metadata": self.bag_metadata(name)})
        self.writer.finish()

    def bag_metadata(self, name: str) -> str:
        """rosbag2's description of the bag (its metadata.yaml, without the outer key)."""
        yaml: Any = require("ruamel.yaml", "ros2", "writing a ROS 2 bag")
        summary = self.summary
        start = summary.first_stamp_ns or 0
        duration = (summary.last_stamp_ns or 0) - start
        messages = summary.packets * len(TOPICS)
        information = {
            "version": BAG_VERSION,
            "storage_identifier": "mcap",
            "relative_file_paths": [name],
            "duration": {"nanoseconds": duration},
            "starting_time": {"nanoseconds_since_epoch": start},
            "message_count": messages,
            "topics_with_message_count": [
                {
                    "topic_metadata": {
                        "name": topic,
                        "type": message_type,
                        "serialization_format": MESSAGE_ENCODING,
                        "offered_qos_profiles": self.qos,
                        "type_description_hash": "",
                    },
                    "message_count": summary.packets,
                }
                for topic, message_type in TOPICS.items()
            ],
            "compression_format": "",
            "compression_mode": "",
            "files": [
                {
                    "path": name,
                    "starting_time": {"nanoseconds_since_epoch": start},
                    "duration": {"nanoseconds": duration},
                    "message_count": messages,
                }
            ],
            "custom_data": None,
            "ros_distro": ROS_DISTRO,
        }
        dumper = yaml.YAML(typ="safe")
        dumper.default_flow_style = False
        text = io.StringIO()
        dumper.dump(information, text)
        return text.getvalue().strip()


def _views(batch: list[bytearray]) -> dict[str, Sequence[Any]]:
    """The batch's columns as numbers, without a copy."""
    views: dict[str, Sequence[Any]] = {}
    for name, kind, column in zip(COLUMNS, KINDS, batch, strict=True):
        view: Any = memoryview(column)
        views[name] = view.cast(kind)
    return views


class Ros2Export:
    """A recording as a bag: measure() reads it once to map the board's clock and says what
    it holds; write() reads it again into the bag. Raises MissingExtra, when made, without
    the `ros2` extra, and RecordingError from either pass for a file that is no recording."""

    def __init__(self, path: str | os.PathLike[str], *, frame_id: str = FRAME_ID, library: str) -> None:
        self.path = os.fspath(path)
        self.bag = BagWriter(frame_id=frame_id, library=library)
        self.clock = BoardClock()

    def measure(self) -> RawRecording:
        """The recording's metadata, packet count and damage (its columns left empty)."""
        info = RawRecording(self.path)
        for batch in read_batches(self.path, info):
            views = _views(batch)
            self.clock.measure(views["timestamp_seconds"], views[HOST_TIME])
        return info

    def write(self, out: BinaryIO, info: RawRecording, name: str) -> BagSummary:
        """Writes the bag to `out`, whose file is called `name`; `info` (its columns left
        empty) gets what measure() gives."""
        self.bag.start(out)
        for batch in read_batches(self.path, info):
            views = _views(batch)
            self.bag.write(views, self.clock.stamps(views["timestamp_seconds"], views[HOST_TIME]))
        self.bag.finish(name)
        self.bag.summary.bytes = out.tell()
        return self.bag.summary
