"""C++ helpers of the tyrn package (the extension module tyrn._native)."""

from collections.abc import Iterable, Mapping, Sequence
from typing import Any, SupportsFloat, SupportsIndex, Union

from typing_extensions import Buffer, CapsuleType

from tyrn_client import TYRNClient

_Float = Union[float, SupportsFloat, SupportsIndex]

def fit_ellipsoid(
    samples: Sequence[Sequence[_Float]],
) -> tuple[tuple[float, float, float], tuple[float, float, float, float, float, float, float, float, float]] | None:
    """The magnetometer calibration that the library's calibration session computes from
    these readings: (offsets, row-major scale_matrix), or None."""

def f32_text(value: _Float) -> str:
    """The shortest decimal text that reads back to the same single-precision value."""

# The field table (tyrn.fields).
def telemetry_fields() -> tuple[dict[str, str], ...]:
    """The packet's fields in record order: name, short, unit, label and plot of each."""

def flight_plots() -> tuple[dict[str, str], ...]:
    """The flight plots in the order they are drawn: key and title of each."""

# Telemetry recordings (tyrn.recording).
def packet_columns(packets: Iterable[Any]) -> list[bytearray]: ...
def encode_telemetry_messages(packets: Iterable[Any]) -> list[bytes]: ...
def decode_telemetry_chunk(
    records: Buffer, start: int, channel_ids: Sequence[int], columns: list[bytearray]
) -> tuple[int, int, int, tuple[int, bytes] | None]: ...
def format_rows(
    columns: Sequence[Buffer], kinds: str, names: Sequence[str], style: str, start: int, stop: int
) -> bytes: ...
def log_record_scales() -> dict[str, float]: ...
def encode_log_body(kind: str, readings: Sequence[float]) -> bytes: ...
def telemetry_log_records(columns: Mapping[str, Buffer]) -> tuple[bytes, int]: ...

# Waiting for a client's telemetry on any thread (tyrn.telemetry.async_packets).
def telemetry_signal(client: TYRNClient) -> CapsuleType:
    """The client's telemetry signal; call it on the client's own thread."""

def telemetry_count(signal: CapsuleType) -> int:
    """How often telemetry has landed in the client's empty queue so far."""

def wait_for_telemetry(signal: CapsuleType, seen: SupportsIndex, timeout_seconds: _Float) -> bool:
    """Waits without the interpreter until the count is past `seen` (True) or the time-out
    passes (False); any thread may call it."""
