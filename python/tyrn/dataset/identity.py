"""Which recording a file holds, whatever its copy: the flight id that names its partition."""

from __future__ import annotations

import hashlib
import struct

from ..boards import device_id as device_text
from ..recording.columns import Recording
from ..recording.schema import DEVICE_INFO, HOST_TIME
from .layout import UNKNOWN_DEVICE


def device_id(recording: Recording) -> str:
    """The board's id as its device information gives it (0x and 16 hex digits)."""
    text = recording.metadata.get(DEVICE_INFO, {}).get("id", "")
    try:
        value = int(text, 16)
    except ValueError:
        return UNKNOWN_DEVICE
    # Written again, so that every partition of a board has the same spelling.
    return device_text(value) if 0 <= value < 1 << 64 else UNKNOWN_DEVICE


def flight_id(recording: Recording) -> str:
    """`f` and 16 hex digits of a hash of the board's id and the first packet (when the host
    received it, and the board's time in it). The count of packets is left out: a longer copy
    of the same recording (the finished file of one first added while it was being written, or
    a repaired one) has the same id and replaces the shorter. Needs at least one packet."""
    first = struct.pack("<qd", int(recording[HOST_TIME][0]), float(recording["timestamp_seconds"][0]))
    digest = hashlib.sha256(device_id(recording).encode() + b"\0" + first).hexdigest()
    return "f" + digest[:16]
