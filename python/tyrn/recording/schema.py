"""What a telemetry recording holds: its channel, the message layout and its columns.

A recording is an MCAP file with one channel, TOPIC, of protobuf messages of SCHEMA_NAME:
one message per packet, field i + 1 of the message holding field i of the packet in the
order of TYRNDataPacket.__struct_fields__, the timestamp as a double and every other field
as a float, so each value keeps its exact bits. The host's receive time is the message's
log time (nanoseconds since the Unix epoch). Device info, configuration and calibration are
metadata records at the start of the file.
"""

from __future__ import annotations

import tyrn_client

TOPIC = "/tyrn/telemetry"
SCHEMA_NAME = "tyrn.Telemetry"
ENCODING = "protobuf"  # of the schema and of the messages
PROTO_FILE = "tyrn/telemetry.proto"

# The packet's fields in record order, and the columns of a loaded recording: the host
# receive time first.
FIELDS: tuple[str, ...] = tuple(tyrn_client.TYRNDataPacket.__struct_fields__)
HOST_TIME = "host_time_ns"
COLUMNS: tuple[str, ...] = (HOST_TIME, *FIELDS)
# Struct-module letters of the columns: int64 host time, the f64 timestamp, f32 for the rest.
KINDS = "qd" + "f" * (len(FIELDS) - 1)

# Names of the metadata records.
DEVICE_INFO = "device_info"
DEVICE_CONFIG = "device_config"
CALIBRATION = "calibration"
RECORDER = "recording"
FLIGHT_EVENTS = "tyrn.flight_events"  # written by tyrn report --annotate
# The values of the calibration record, each as JSON.
CALIBRATION_VALUES = (
    "imu_accelerometer_offsets",
    "imu_accelerometer_scale_matrix",
    "imu_gyroscope_offsets",
    "imu_gyroscope_scale_matrix",
    "magnetometer_offsets",
    "magnetometer_scale_matrix",
)

# google.protobuf.FieldDescriptorProto: field types and the optional label.
_TYPE_DOUBLE = 1
_TYPE_FLOAT = 2
_LABEL_OPTIONAL = 1


def _varint(value: int) -> bytes:
    out = bytearray()
    while value >= 0x80:
        out.append(value & 0x7F | 0x80)
        value >>= 7
    out.append(value)
    return bytes(out)


def _field(number: int, payload: bytes | str | int) -> bytes:
    """One field of a protobuf message: a varint for an int, length-delimited otherwise."""
    if isinstance(payload, int):
        return _varint(number << 3) + _varint(payload)
    data = payload.encode() if isinstance(payload, str) else payload
    return _varint(number << 3 | 2) + _varint(len(data)) + data


def descriptor_set() -> bytes:
    """The schema: a serialized google.protobuf.FileDescriptorSet declaring SCHEMA_NAME."""
    package, _, message = SCHEMA_NAME.rpartition(".")
    fields = b"".join(
        _field(
            2,  # DescriptorProto.field
            _field(1, name)  # name
            + _field(3, index + 1)  # number
            + _field(4, _LABEL_OPTIONAL)  # label
            + _field(5, _TYPE_DOUBLE if kind == "d" else _TYPE_FLOAT),  # type
        )
        for index, (name, kind) in enumerate(zip(FIELDS, KINDS[1:]))
    )
    file = (
        _field(1, PROTO_FILE)  # name
        + _field(2, package)  # package
        + _field(4, _field(1, message) + fields)  # message_type
        + _field(12, "proto3")  # syntax
    )
    return _field(1, file)  # FileDescriptorSet.file
