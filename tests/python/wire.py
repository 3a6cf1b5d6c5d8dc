"""Byte-level helpers for the tests and benchmarks: frames, checksums and payloads as the
device and the host send them, and a scanner that finds frames in a byte stream.

The telemetry payload takes its field names and their order from the module itself (the
parameters of the TYRNDataPacket constructor), so a new field needs no change here.

The mock handle injects response frames only. Telemetry reaches a mock client inside
one: a response frame with an identifier that is no response kind is abandoned by the
client's stream scanner, which then resynchronises inside it and finds the complete data
frames carried in its payload.
"""

from __future__ import annotations

import functools
import inspect
import struct
from collections.abc import Iterable, Sequence

HEADER_COMMAND = 0xB66B
HEADER_RESPONSE = 0x5AA5
HEADER_DATA = 0xA55A
HEADER_MOCK = 0x6BB6
FRAME_OVERHEAD = 10  # start word, identifier, length, checksum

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


def frame(header: int, identifier: int, payload: bytes = b"") -> bytes:
    prefix = struct.pack("<HHI", header, identifier, len(payload))
    return prefix + payload + struct.pack("<H", crc16_kermit(prefix + payload))


def command(identifier: int, payload: bytes = b"") -> bytes:
    return frame(HEADER_COMMAND, identifier, payload)


class FrameScanner:
    """Finds the whole frames that start with one of `headers` in a byte stream fed in
    pieces. A candidate whose checksum fails, or whose length exceeds `max_payload`, is
    counted in `bad` and scanning resumes one byte after its start."""

    def __init__(self, headers: Iterable[int], max_payload: int = 4096) -> None:
        self.starts = {struct.pack("<H", header) for header in headers}
        self.max_payload = max_payload
        self.buffer = bytearray()
        self.bad = 0

    def feed(self, data: bytes) -> list[tuple[int, int, bytes]]:
        """The frames completed by `data`, as (header, identifier, payload)."""
        self.buffer += data
        found, i = [], 0
        while i + 1 < len(self.buffer):
            if bytes(self.buffer[i : i + 2]) not in self.starts:
                i += 1
                continue
            if len(self.buffer) - i < FRAME_OVERHEAD:
                break
            header, identifier, length = struct.unpack_from("<HHI", self.buffer, i)
            if length > self.max_payload:
                self.bad += 1
                i += 1
                continue
            end = i + 8 + length
            if len(self.buffer) < end + 2:
                break
            if crc16_kermit(self.buffer[i:end]) != int.from_bytes(self.buffer[end : end + 2], "little"):
                self.bad += 1
                i += 1
                continue
            found.append((header, identifier, bytes(self.buffer[i + 8 : end])))
            i = end + 2
        del self.buffer[:i]
        return found


# ---- Telemetry ------------------------------------------------------------------------------

@functools.cache
def telemetry_field_names() -> tuple[str, ...]:
    """The wire values of a data payload in payload order: the constructor's parameters."""
    from tyrn_client import TYRNDataPacket

    return tuple(inspect.signature(TYRNDataPacket).parameters)


def _telemetry_format() -> str:
    # The timestamp is a double, every later value a single-precision float.
    return f"<d{len(telemetry_field_names()) - 1}f"


def _axes(pattern: str, axes: str, values: Sequence[float]) -> dict[str, float]:
    assert len(values) == len(axes)
    return {pattern.format(axis): value for axis, value in zip(axes, values)}


def vector(values: dict[str, float], pattern: str, axes: str = "xyz") -> tuple[float, ...]:
    """The components of one quantity from decoded values: vector(v, "est_quaternion_{}", "wxyz")."""
    return tuple(values[pattern.format(axis)] for axis in axes)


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
    """The wire values in constructor order, of a device at rest unless told otherwise;
    a field not named here is 0."""
    given = {
        "timestamp_seconds": timestamp,
        "temperature_celsius": temperature,
        "pressure_pascals": pressure,
        **_axes("raw_acceleration_{}_gs", "xyz", acceleration),
        **_axes("raw_angular_rate_{}_deg_per_s", "xyz", angular_rate),
        **_axes("magnetic_field_{}_microteslas", "xyz", magnetic_field),
        "est_position_z_meters": position_z,
        "est_velocity_z_meters_per_s": velocity_z,
        **_axes("est_quaternion_{}", "wxyz", quaternion),
    }
    names = telemetry_field_names()
    unknown = given.keys() - set(names)
    assert not unknown, f"not wire fields: {sorted(unknown)}"
    return tuple(given.get(name, 0.0) for name in names)


def telemetry_payload_size() -> int:
    return struct.calcsize(_telemetry_format())


def telemetry_payload(values: Sequence[float]) -> bytes:
    return struct.pack(_telemetry_format(), *values)


def decode_telemetry(payload: bytes) -> dict[str, float]:
    """The wire values of a data payload by name; bytes beyond them are ignored."""
    return dict(zip(telemetry_field_names(), struct.unpack_from(_telemetry_format(), payload)))


def data_frame(values: Sequence[float]) -> bytes:
    return frame(HEADER_DATA, 0, telemetry_payload(values))


def carrier_payloads(frames: Iterable[bytes]) -> list[tuple[int, bytes]]:
    """(identifier, payload) pairs for inject_response that smuggle the data frames in."""
    frames = list(frames)
    return [_carrier(b"".join(frames[start:start + MAX_FRAMES_PER_CARRIER]))
            for start in range(0, len(frames), MAX_FRAMES_PER_CARRIER)]


def _carrier(frames: bytes) -> tuple[int, bytes]:
    """An identifier that is no response kind, and the frames with as few trailing zero
    bytes as make the carrier's own bytes around them hold no start-word byte, so the
    scanner finds nothing but the carried frames. The padding is for lengths whose bytes
    are themselves start-word bytes."""
    for padding in range(4):
        payload = frames + bytes(padding)
        for identifier in _CARRIER_IDENTIFIERS:
            whole = frame(HEADER_RESPONSE, identifier, payload)
            outside = whole[2:8] + whole[-2:]
            if not _START_BYTES & set(outside):
                return identifier, payload
    raise AssertionError("no carrier fits these frames")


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
