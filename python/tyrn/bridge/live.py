"""The bridge's server: a recording's channels, schemas and messages (see
tyrn.recording.channels) served over the Foxglove WebSocket protocol by foxglove-sdk.

Publishing never waits for a viewer: foxglove-sdk queues each viewer's messages apart, at most
BACKLOG of them, and drops a slow viewer's oldest message when its queue is full, so the
board's reader and the other viewers go on at their own pace.
"""

from __future__ import annotations

import re
from collections.abc import Sequence

import foxglove
import tyrn_client

from ..recording.channels import all_channels, batch_messages
from ..recording.schema import ENCODING
from ..recording.standard import EVENTS_TOPIC, Level, StandardMessages

# A viewer's queue: two seconds of a 1 kHz board's telemetry and attitude.
BACKLOG = 2400


class ListenError(OSError):
    """The server cannot listen on the address asked for."""


def _reason(error: RuntimeError) -> str:
    # foxglove-sdk says "FoxgloveError: Failed to bind port: <why> (os error N)".
    text = str(error).rpartition("Failed to bind port: ")[2]
    return re.sub(r" \(os error \d+\)$", "", text)


class LiveChannels:
    """The channels of a recording on a WebSocket server at host:port (0: any free port).

    Raises ListenError when the address cannot be had. Call close() at the end.
    """

    def __init__(self, host: str, port: int, *, name: str, backlog: int = BACKLOG) -> None:
        self._standard = StandardMessages()
        # A context of its own: the package's global one would also feed any other sink. Kept,
        # for channels whose context is dropped are closed.
        self._context = context = foxglove.Context()
        self._channels = {
            channel.topic: foxglove.Channel(
                channel.topic,
                schema=foxglove.Schema(name=channel.schema_name, encoding=ENCODING, data=channel.schema),
                message_encoding=ENCODING,
                context=context,
            )
            for channel in all_channels(self._standard)
        }
        try:
            self._server = foxglove.start_server(
                name=name, host=host, port=port, context=context, message_backlog_size=backlog
            )
        except RuntimeError as error:
            raise ListenError(f"cannot serve on {host}:{port}: {_reason(error)}") from None
        self.port: int = self._server.port

    def publish(self, packets: Sequence[tyrn_client.TYRNDataPacket], host_time_ns: int) -> None:
        """The packets, received at `host_time_ns`, to every viewer that subscribed."""
        for topic, message in batch_messages(packets, host_time_ns, self._standard):
            self._channels[topic].log(message, log_time=host_time_ns)

    def event(self, text: str, host_time_ns: int, level: Level = Level.INFO) -> None:
        """What happened to the board, at `host_time_ns`, to the viewers of the events."""
        message = self._standard.event(text, level, host_time_ns)
        self._channels[EVENTS_TOPIC].log(message, log_time=host_time_ns)

    def close(self) -> None:
        self._server.stop()
        for channel in self._channels.values():
            channel.close()
