"""Byte-level helpers for the tests: frames as the device sends them.

The mock handle injects response frames only. Telemetry reaches a mock client inside
one: a response frame with an identifier that is no response kind is abandoned by the
client's stream scanner, which then resynchronises inside it and finds the complete data
frames carried in its payload.
"""

from __future__ import annotations

import struct
from collections.abc import Iterable, Sequence

HEADER_COMMAND = 0xB66B
HEADER_RESPONSE = 0x5AA5
HEADER_DATA = 0xA55A

# Start-word bytes the scanner looks for; a carrier frame must not contain them outside
# the data frames it carries.
_START_BYTES = {0x5A, 0xA5}
_CARRIER_IDENTIFIERS = range(0x10, 0x80)
MAX_FRAMES_PER_CARRIER = 40

CMD_GET_DEVICE_INFO = 1
CMD_GET_DEVICE_CONFIG = 2
CMD_SET_DEVICE_CONFIG = 3
CMD_REBOOT = 4
CMD_START_MOCK = 5
CMD_SET_MAGNETOMETER_CALIBRATION = 6
CMD_SET_IMU_CALIBRATION = 7
CMD_GET_CALIBRATION = 8
CMD_CANCEL = 255


def _crc_table() -> list[int]:
    table = []
    for i in range(256):
        register = i
        for _ in range(8):
            register = (register >> 1) ^ 0x8408 if register & 1 else register >> 1
        table.append(register)
    return table


_TABLE = _crc_table()


def crc16_kermit(data: bytes) -> int:
    register = 0
    for byte in data:
        register = (register >> 8) ^ _TABLE[(register ^ byte) & 0xFF]
    return register


def frame(header: int, identifier: int, payload: bytes) -> bytes:
    prefix = struct.pack("<HHI", header, identifier, len(payload))
    return prefix + payload + struct.pack("<H", crc16_kermit(prefix + payload))


def telemetry_values(
    timestamp: float = 0.0,
    temperature: float = 20.0,
    pressure: float = 101325.0,
    acceleration: Sequence[float] = (0.0, 0.0, 1.0),
    angular_rate: Sequence[float] = (0.0, 0.0, 0.0),
    magnetic_field: Sequence[float] = (0.0, 0.0, 0.0),
    position_z: float = 0.0,
    velocity_z: float = 0.0,
    quaternion: Sequence[float] = (1.0, 0.0, 0.0, 0.0),
) -> tuple[float, ...]:
    """The 18 wire values in constructor order."""
    return (
        timestamp, temperature, pressure, *acceleration, *angular_rate, *magnetic_field,
        position_z, velocity_z, *quaternion,
    )


def data_frame(values: Sequence[float]) -> bytes:
    return frame(HEADER_DATA, 0, struct.pack("<d17f", *values))


def carrier_payloads(frames: Iterable[bytes]) -> list[tuple[int, bytes]]:
    """(identifier, payload) pairs for inject_response that smuggle the data frames in."""
    frames = list(frames)
    carriers = []
    for start in range(0, len(frames), MAX_FRAMES_PER_CARRIER):
        payload = b"".join(frames[start:start + MAX_FRAMES_PER_CARRIER])
        carriers.append((_safe_identifier(payload), payload))
    return carriers


def _safe_identifier(payload: bytes) -> int:
    """An identifier that is no response kind and whose frame bytes around the payload
    hold no start-word byte, so the scanner finds nothing but the carried frames."""
    for identifier in _CARRIER_IDENTIFIERS:
        whole = frame(HEADER_RESPONSE, identifier, payload)
        outside = whole[2:8] + whole[-2:]
        if not _START_BYTES & set(outside):
            return identifier
    raise AssertionError("no carrier identifier fits this payload")


def inject_telemetry(handle, values_list: Iterable[Sequence[float]]) -> None:
    for identifier, payload in carrier_payloads(data_frame(v) for v in values_list):
        handle.inject_response(identifier, payload)


def device_info_payload(device_id: int, version: bytes) -> bytes:
    return struct.pack("<Q", device_id) + version.ljust(8, b"\0")[:8]


def device_config_payload(name: bytes, frequency: int, protocol_code: int) -> bytes:
    return name.ljust(32, b"\0")[:32] + struct.pack("<HB", frequency, protocol_code)


def calibration_payload(values: Sequence[float]) -> bytes:
    return struct.pack("<36f", *values)


def f32(value: float) -> float:
    return struct.unpack("<f", struct.pack("<f", value))[0]
