"""RecordingWriter: telemetry packets into an MCAP file that survives its writer being killed.

The file is written where it will stay, never renamed into place. Every chunk is closed,
written with its message indexes and flushed to the disk (fdatasync) at most
`chunk_seconds` after its first packet, so a recorder killed by SIGKILL or a power cut loses
at most that much. close() writes the summary: schemas, channels, statistics and an index
entry per chunk, which lets readers seek by time; a file without it (a killed recorder's)
is read chunk by chunk, and `tyrn recover` writes it again with one. Every chunk begins
with the channels, so each chunk can be read on its own when the others are damaged. (Only
the channels: the schema, some 400 bytes, would make a recording of a 100 Hz board 14 %
bigger, and the channel alone names the telemetry well enough.)
"""

from __future__ import annotations

import os
import time
from collections.abc import Callable, Mapping, Sequence
from types import TracebackType
from typing import Any, BinaryIO

import tyrn_client

from ..extras import require
from .channels import all_channels, batch_messages
from .schema import ENCODING, TOPIC
from .standard import ATTITUDE_TOPIC, EVENTS_TOPIC, Level, StandardMessages, standard_messages

CHUNK_SECONDS = 0.5
# A chunk is also closed once it holds this many bytes, which bounds the memory it takes
# whatever the packet rate.
CHUNK_BYTES = 1 << 20
# A message record's bytes besides the message: opcode, length, channel, sequence, two times.
_MESSAGE_OVERHEAD = 1 + 8 + 2 + 4 + 8 + 8


class WriteFailed(OSError):
    """Writing the recording failed; the file keeps the chunks written before."""

    def __init__(self, name: str, error: OSError, packets_written: int) -> None:
        super().__init__(error.errno, error.strerror or str(error), name)
        self.packets_written = packets_written  # in the chunks that reached the file

    def __str__(self) -> str:
        return f"cannot write '{self.filename}': {self.strerror}"


class _ChunkWatch:
    """The file as mcap's Writer sees it, noting when a whole chunk record reached it: a
    chunk whose message indexes could not follow it is in the file all the same."""

    def __init__(self, stream: BinaryIO) -> None:
        self.stream = stream
        self.chunk_landed = False

    def write(self, data: bytes) -> int:
        written = self.stream.write(data)
        if data[:1] == b"\x06":  # mcap writes each chunk record on its own
            self.chunk_landed = True
        return written

    def tell(self) -> int:
        return self.stream.tell()

    def flush(self) -> None:
        self.stream.flush()


class RecordingWriter:
    """Writes one recording to `stream` (a binary file opened for writing).

    Call start() once with the metadata, write() with each batch of packets, event() with
    what happened to the board, close() at the end. `clock` (monotonic seconds) decides when
    a chunk is due, `wall_clock` (nanoseconds since the Unix epoch) stamps the event that
    starts the recording; `sync` flushes each chunk to the disk, not only to the operating system.
    `standard` makes the attitude and event messages (see tyrn.recording.standard); by
    default the package's own, none where it is missing.
    """

    def __init__(
        self,
        stream: BinaryIO,
        *,
        library: str,
        chunk_seconds: float = CHUNK_SECONDS,
        sync: bool = True,
        clock: Callable[[], float] = time.monotonic,
        standard: StandardMessages | None | bool = True,
        wall_clock: Callable[[], int] = time.time_ns,
    ) -> None:
        mcap_writer = require("mcap.writer", "record", "writing a recording")
        self._records: Any = require("mcap.records", "record", "writing a recording")
        self._stream = stream
        self._library = library
        self._chunk_seconds = chunk_seconds
        self._sync = sync
        self._clock = clock
        self._wall_clock = wall_clock
        # The chunk index entries are what the recorder's memory grows by: one per chunk, held
        # for the summary (see bench/README.md, "Recordings").
        index_types = mcap_writer.IndexType.CHUNK | mcap_writer.IndexType.MESSAGE | mcap_writer.IndexType.METADATA
        self._watch = _ChunkWatch(stream)
        self._writer: Any = mcap_writer.Writer(
            self._watch,
            # Chunks are closed here, never by mcap, so that each new one gets the channel.
            chunk_size=1 << 62,
            compression=mcap_writer.CompressionType.ZSTD,
            index_types=index_types,
            # Lets a reader tell a whole file from one with a damaged byte that harms no chunk.
            enable_data_crcs=True,
        )
        self._standard = standard_messages() if standard is True else standard or None
        self._channel_records: list[Any] = []  # repeated at the start of every chunk
        self._channels: dict[str, int] = {}  # by topic
        self._chunk_opened: float | None = None  # when the open chunk got its first packet
        self._chunk_bytes = 0
        self._failed = False
        self.packets = 0
        self.packets_written = 0  # in chunks handed to the file

    def _failure(self, error: OSError) -> WriteFailed:
        self._failed = True
        name = getattr(self._stream, "name", None)
        return WriteFailed(name if isinstance(name, str) else "the recording", error, self.packets_written)

    def start(self, metadata: Mapping[str, Mapping[str, str]], *, channels: bool = True) -> None:
        """Writes the file's header, the metadata records and, unless told not to, the
        telemetry channel and the standard ones with the event that the recording started.
        Raises WriteFailed when the file cannot be written."""
        try:
            self._writer.start(profile="", library=self._library)
            for name, values in metadata.items():
                self._writer.add_metadata(name, dict(values))
            if channels:
                for channel in all_channels(self._standard):
                    self.add_channel(channel.topic, channel.schema_name, channel.schema)
                self.event(f"recording started by {self._library}", self._wall_clock())
            self._stream.flush()
        except OSError as error:
            raise self._failure(error) from None

    def add_channel(
        self, topic: str, schema_name: str, schema: bytes, schema_encoding: str = ENCODING, message_encoding: str = ENCODING
    ) -> int:
        """Registers a channel (before its first message); returns its id."""
        schema_id = self._writer.register_schema(schema_name, schema_encoding, schema)
        channel: int = self._writer.register_channel(topic, message_encoding, schema_id)
        self._channels[topic] = channel
        self._channel_records.append(
            self._records.Channel(
                id=channel, topic=topic, message_encoding=message_encoding, schema_id=schema_id, metadata={}
            )
        )
        return channel

    def write(self, packets: Sequence[tyrn_client.TYRNDataPacket], host_time_ns: int) -> None:
        """Adds the packets, all received at `host_time_ns`, and their attitude; closes the
        chunk when it is due. Raises WriteFailed when the file cannot be written."""
        telemetry = self._channels[TOPIC]
        standard = self._standard if ATTITUDE_TOPIC in self._channels else None
        for topic, message in batch_messages(packets, host_time_ns, standard):
            if topic == TOPIC:
                self.packets += 1  # first: add() may close the chunk, which then holds this packet
                self.add(telemetry, host_time_ns, message, self.packets - 1)
            else:
                self.add(self._channels[topic], host_time_ns, message)
        self.close_chunk_if_due()

    def event(self, text: str, host_time_ns: int, level: Level = Level.INFO) -> None:
        """Adds what happened to the board at `host_time_ns` (nothing without the standard
        channels). Raises WriteFailed when the file cannot be written."""
        channel = self._channels.get(EVENTS_TOPIC)
        if channel is not None and self._standard is not None:
            self.add(channel, host_time_ns, self._standard.event(text, level, host_time_ns))

    def add(self, channel: int, log_time_ns: int, message: bytes, sequence: int = 0, publish_time_ns: int | None = None) -> None:
        """Adds one message to the open chunk, and closes the chunk once it is full."""
        if self._chunk_opened is None:
            self._chunk_opened = self._clock()
        publish = log_time_ns if publish_time_ns is None else publish_time_ns
        self._writer.add_message(channel, log_time_ns, message, publish, sequence & 0xFFFFFFFF)
        self._chunk_bytes += _MESSAGE_OVERHEAD + len(message)
        if self._chunk_bytes >= CHUNK_BYTES:
            self.close_chunk()

    def close_chunk_if_due(self) -> None:
        """Closes the open chunk once it is `chunk_seconds` old."""
        if self._chunk_opened is not None and self._clock() - self._chunk_opened >= self._chunk_seconds:
            self.close_chunk()

    def close_chunk(self) -> None:
        """Writes out the open chunk (if any) and flushes it to the disk. Raises WriteFailed
        when the file cannot be written."""
        if self._chunk_opened is None:
            return
        self._write_out(self._writer.flush)
        self._chunk_opened = None
        self._chunk_bytes = 0
        # The next chunk starts with the channels (mcap writes them only into the first).
        builder = getattr(self._writer, "_Writer__chunk_builder", None)
        if builder is not None:
            for record in self._channel_records:
                builder.add_channel(record)

    def close(self) -> None:
        """Closes the last chunk and writes the summary and footer; the stream stays open.
        Does nothing after a failure; raises WriteFailed when the file cannot be written."""
        if not self._failed:
            self._write_out(self._writer.finish)

    def _write_out(self, write: Callable[[], None]) -> None:
        """Has mcap write what it holds (`write`), then flushes the file to the disk."""
        self._watch.chunk_landed = False
        try:
            write()
            self._stream.flush()
            if self._sync:
                os.fdatasync(self._stream.fileno())
        except OSError as error:
            if self._watch.chunk_landed:
                self.packets_written = self.packets
            raise self._failure(error) from None
        self.packets_written = self.packets

    def __enter__(self) -> RecordingWriter:
        return self

    def __exit__(
        self,
        exc_type: type[BaseException] | None,
        exc_value: BaseException | None,
        traceback: TracebackType | None,
    ) -> None:
        self.close()
