"""The channels of a recording and what a batch of packets becomes on each: one place for
the recorder and the live bridge, so both carry the same messages.

    for topic, message in batch_messages(packets, host_time_ns, standard):
        ...   # every packet's telemetry in order, then the attitudes (thinned)
"""

from __future__ import annotations

from collections.abc import Iterator, Sequence

import tyrn_client

from .. import _native
from .schema import SCHEMA_NAME, TOPIC, descriptor_set
from .standard import ATTITUDE_TOPIC, StandardChannel, StandardMessages


def all_channels(standard: StandardMessages | None) -> tuple[StandardChannel, ...]:
    """Every channel, the telemetry first, then the standard ones where they are made."""
    telemetry = StandardChannel(TOPIC, SCHEMA_NAME, descriptor_set())
    return (telemetry, *(standard.channels if standard is not None else ()))


def batch_messages(
    packets: Sequence[tyrn_client.TYRNDataPacket], host_time_ns: int, standard: StandardMessages | None
) -> Iterator[tuple[str, bytes]]:
    """(topic, message) for packets received together at `host_time_ns`: each packet's
    telemetry, then their attitude, one per ATTITUDE_SECONDS of board time (see standard)."""
    for message in _native.encode_telemetry_messages(packets):
        yield TOPIC, message
    if standard is not None:
        for message in standard.attitudes(packets, host_time_ns):
            yield ATTITUDE_TOPIC, message
