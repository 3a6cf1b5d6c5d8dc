"""Writing a recording again with its summary and indexes: for the file of a recorder that
was killed, which has neither, or of one that is damaged, whose intact chunks are kept.

Every message of every intact chunk goes into the new file in its order, on its channel. A
channel whose schema is lost with a damaged chunk gets ours when it is one of ours; the
messages of any other such channel are left out and counted.
"""

from __future__ import annotations

import io
import os
import struct
from collections.abc import Mapping
from dataclasses import dataclass
from typing import Any, BinaryIO

from ..extras import require
from .reader import RawRecording, read_batches
from .schema import SCHEMA_NAME, TOPIC, descriptor_set
from .standard import StandardMessages, standard_messages
from .writer import RecordingWriter

_SCHEMA, _CHANNEL, _MESSAGE = 0x03, 0x04, 0x05
_MESSAGE_HEAD = struct.Struct("<HIQQ")  # channel, sequence, log time, publish time
_PREFIX = 9


@dataclass
class Recovered:
    recording: RawRecording  # what was read: packets, metadata, damaged ranges
    messages: int = 0  # written, of every channel
    left_out: int = 0  # of channels whose schema was lost


class _Rewriter:
    def __init__(
        self,
        writer: RecordingWriter,
        recording: RawRecording,
        standard: StandardMessages | None,
        metadata: Mapping[str, Mapping[str, str]],
    ) -> None:
        self.records: Any = require("mcap.records", "record", "recovering a recording")
        self.data_stream: Any = require("mcap.data_stream", "record", "recovering a recording")
        self.writer = writer
        self.recording = recording
        self.metadata = metadata
        self.started = False
        self.schemas: dict[int, Any] = {}
        self.channels: dict[int, Any] = {}  # the file's, by its ids
        self.written: dict[int, int | None] = {}  # the file's channel ids: the new ones (None: left out)
        # The schemas of our own channels, for when the file's copies are lost.
        self.ours = {TOPIC: (SCHEMA_NAME, descriptor_set())}
        for channel in standard.channels if standard is not None else ():
            self.ours[channel.topic] = (channel.schema_name, channel.schema)
        self.result = Recovered(recording)
        self.log_time = 0  # of the last message written

    def start(self) -> None:
        if not self.started:
            self.started = True
            self.writer.start({**self.recording.metadata, **self.metadata}, channels=False)

    def parse(self, kind: str, body: bytes) -> Any:
        return getattr(self.records, kind).read(self.data_stream.ReadDataStream(io.BytesIO(body)))

    def feed(self, records: bytes) -> None:
        position = 0
        while position + _PREFIX <= len(records):
            opcode = records[position]
            length = int.from_bytes(records[position + 1 : position + _PREFIX], "little")
            body = records[position + _PREFIX : position + _PREFIX + length]
            position += _PREFIX + length
            if opcode == _SCHEMA:
                schema = self.parse("Schema", body)
                self.schemas[schema.id] = schema
            elif opcode == _CHANNEL:
                channel = self.parse("Channel", body)
                self.channels.setdefault(channel.id, channel)
            elif opcode == _MESSAGE:
                channel_id, sequence, log_time, publish_time = _MESSAGE_HEAD.unpack_from(body)
                if channel_id not in self.written:
                    self.written[channel_id] = self.register(self.channels.get(channel_id))
                new = self.written[channel_id]
                if new is None:
                    self.result.left_out += 1
                    continue
                self.log_time = log_time
                self.writer.add(new, log_time, body[_MESSAGE_HEAD.size :], sequence, publish_time)
                self.writer.close_chunk_if_due()
                self.result.messages += 1

    def register(self, channel: Any) -> int | None:
        """The channel in the new file, registered at its first message: by then the file's
        metadata, which the writer must start with, has been read."""
        if channel is None:
            return None
        self.start()
        schema = self.schemas.get(channel.schema_id)
        if schema is not None:
            return self.writer.add_channel(channel.topic, schema.name, schema.data, schema.encoding, channel.message_encoding)
        if channel.topic in self.ours:
            return self.writer.add_channel(channel.topic, *self.ours[channel.topic])
        return None


def recover(
    source: str | os.PathLike[str],
    out: BinaryIO,
    *,
    library: str,
    metadata: Mapping[str, Mapping[str, str]] | None = None,
) -> Recovered:
    """Writes the intact part of the recording at `source` to `out`, indexed, with
    `metadata` in place of the file's records of the same names. Raises RecordingError for a
    file that is not a recording, WriteFailed when `out` fails."""
    recording = RawRecording(os.fspath(source))
    standard = standard_messages()
    rewriter: _Rewriter | None = None
    # Chunks span as much of the messages' own time as the recorder's do, which is what a
    # reader that seeks by time is given.
    writer = RecordingWriter(
        out, library=library, sync=False, clock=lambda: rewriter.log_time / 1e9 if rewriter else 0.0, standard=standard
    )
    rewriter = _Rewriter(writer, recording, standard, metadata or {})
    for _ in read_batches(source, recording, on_records=rewriter.feed):
        pass
    rewriter.start()
    writer.close()
    return rewriter.result
