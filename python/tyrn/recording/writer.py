"""RecordingWriter: telemetry packets into an MCAP file that survives its writer being killed.

The file is written where it will stay, never renamed into place. Every chunk is closed,
written and flushed to the disk (fdatasync) at most `chunk_seconds` after its first packet,
so a recorder killed by SIGKILL or a power cut loses at most that much; the summary and
footer that close() writes only speed up other tools and are not needed to read the file.
Every chunk begins with the channel, so each chunk can be read on its own when the others
are damaged. (Only the channel: the schema, some 400 bytes, would make a recording of a
100 Hz board 14 % bigger, and the channel alone names the telemetry well enough.)
"""

from __future__ import annotations

import os
import time
from collections.abc import Callable, Mapping, Sequence
from types import TracebackType
from typing import Any, BinaryIO

import tyrn_client

from .. import _native
from ..extras import require
from .schema import ENCODING, SCHEMA_NAME, TOPIC, descriptor_set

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


class RecordingWriter:
    """Writes one recording to `stream` (a binary file opened for writing).

    Call start() once with the metadata, write() with each batch of packets, close() at the
    end. `clock` (monotonic seconds) decides when a chunk is due; `sync` flushes each chunk
    to the disk, not only to the operating system.
    """

    def __init__(
        self,
        stream: BinaryIO,
        *,
        library: str,
        chunk_seconds: float = CHUNK_SECONDS,
        sync: bool = True,
        clock: Callable[[], float] = time.monotonic,
    ) -> None:
        mcap_writer = require("mcap.writer", "record", "writing a recording")
        self._records: Any = require("mcap.records", "record", "writing a recording")
        self._stream = stream
        self._library = library
        self._chunk_seconds = chunk_seconds
        self._sync = sync
        self._clock = clock
        # No message indexes (16 bytes more per packet) and no chunk indexes, whose entries
        # would have to be kept for the summary, some 550 bytes per half second, while the
        # recorder's memory must not grow with the recording. Readers then read the chunks
        # in order, as they must for a file whose recorder was killed anyway.
        index_types = mcap_writer.IndexType.METADATA
        self._writer: Any = mcap_writer.Writer(
            stream,
            # Chunks are closed here, never by mcap, so that each new one gets the channel.
            chunk_size=1 << 62,
            compression=mcap_writer.CompressionType.ZSTD,
            index_types=index_types,
            # Lets a reader tell a whole file from one with a damaged byte that harms no chunk.
            enable_data_crcs=True,
        )
        self._channel_record: Any = None
        self._channel = 0
        self._chunk_opened: float | None = None  # when the open chunk got its first packet
        self._chunk_bytes = 0
        self._failed = False
        self.packets = 0
        self.packets_written = 0  # in chunks handed to the file

    def _failure(self, error: OSError) -> WriteFailed:
        self._failed = True
        name = getattr(self._stream, "name", None)
        return WriteFailed(name if isinstance(name, str) else "the recording", error, self.packets_written)

    def start(self, metadata: Mapping[str, Mapping[str, str]]) -> None:
        """Writes the file's header, the metadata records and the telemetry channel.
        Raises WriteFailed when the file cannot be written."""
        try:
            self._writer.start(profile="", library=self._library)
            for name, values in metadata.items():
                self._writer.add_metadata(name, dict(values))
            schema = self._writer.register_schema(SCHEMA_NAME, ENCODING, descriptor_set())
            self._channel = self._writer.register_channel(TOPIC, ENCODING, schema)
            self._stream.flush()
        except OSError as error:
            raise self._failure(error) from None
        self._channel_record = self._records.Channel(
            id=self._channel, topic=TOPIC, message_encoding=ENCODING, schema_id=schema, metadata={}
        )

    def write(self, packets: Sequence[tyrn_client.TYRNDataPacket], host_time_ns: int) -> None:
        """Adds the packets, all received at `host_time_ns`; closes the chunk when it is due.
        Raises WriteFailed when the file cannot be written."""
        add = self._writer.add_message
        channel = self._channel
        for message in _native.encode_telemetry_messages(packets):
            if self._chunk_opened is None:
                self._chunk_opened = self._clock()
            add(channel, host_time_ns, message, host_time_ns, self.packets & 0xFFFFFFFF)
            self.packets += 1
            self._chunk_bytes += _MESSAGE_OVERHEAD + len(message)
            if self._chunk_bytes >= CHUNK_BYTES:
                self.close_chunk()
        self.close_chunk_if_due()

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
        # mcap's Writer keeps every chunk's index entry even when it is not to write them;
        # dropping them keeps the recorder's memory flat however long it records.
        entries = getattr(self._writer, "_Writer__chunk_indices", None)
        if isinstance(entries, list):
            entries.clear()
        self._chunk_opened = None
        self._chunk_bytes = 0
        # The next chunk starts with the channel (mcap writes it only into the first).
        builder = getattr(self._writer, "_Writer__chunk_builder", None)
        if builder is not None and self._channel_record is not None:
            builder.add_channel(self._channel_record)

    def close(self) -> None:
        """Closes the last chunk and writes the summary and footer; the stream stays open.
        Does nothing after a failure; raises WriteFailed when the file cannot be written."""
        if not self._failed:
            self._write_out(self._writer.finish)

    def _write_out(self, write: Callable[[], None]) -> None:
        """Has mcap write what it holds (`write`), then flushes the file to the disk."""
        try:
            write()
            self._stream.flush()
            if self._sync:
                os.fdatasync(self._stream.fileno())
        except OSError as error:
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
