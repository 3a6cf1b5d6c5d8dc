"""Reading a recording back: its packets as columns, its metadata, and what cut it short.

read_recording() walks the MCAP file record by record and needs neither its summary nor its
footer: the file of a recorder that was killed reads up to the last chunk that reached the
disk, and reading stops cleanly at a record that the end of the file cuts off. Only the
standard library and mcap (the `record` extra) are needed; numpy comes in with
tyrn.recording.load().
"""

from __future__ import annotations

import io
import os
import stat
import struct
import zlib
from dataclasses import dataclass, field
from collections.abc import Iterator
from typing import Any

from .. import _native
from ..extras import require
from .schema import COLUMNS, ENCODING, SCHEMA_NAME

MAGIC = b"\x89MCAP0\r\n"
_RECORD_PREFIX = 9  # opcode and length
# Opcodes of the MCAP records read here.
_HEADER, _FOOTER, _SCHEMA, _CHANNEL, _MESSAGE, _CHUNK, _METADATA = 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x0C
# A chunk that claims to unpack to more than this is taken as damage, not as a reason to
# find that much memory.
_MAX_CHUNK_BYTES = 1 << 30


class RecordingError(Exception):
    """The file cannot be read as a recording; the message is one line for the user."""


@dataclass
class RawRecording:
    """A recording's packets as columns of raw values (see schema.KINDS), and what came with them."""

    path: str
    columns: dict[str, bytearray] = field(default_factory=dict)  # schema.COLUMNS, in that order
    packets: int = 0
    metadata: dict[str, dict[str, str]] = field(default_factory=dict)
    library: str = ""  # the writer named in the file's header
    complete: bool = False  # the footer is there: the recorder finished the file
    damage: str | None = None  # what stopped the reading early or was skipped, if anything
    other_messages: int = 0  # messages of channels that are not telemetry

    def state(self) -> str | None:
        """A line about a recording that was not finished or is damaged; None when it is whole."""
        if self.damage is not None:
            return f"'{self.path}' is damaged ({self.damage}); read {self.packets:,} packets before that"
        if not self.complete:
            return f"'{self.path}' was not finished by its recorder; read {self.packets:,} packets"
        return None


class _Damage(Exception):
    """A part of the file that cannot be read; the reading stops or skips it."""


def _open_regular(path: str) -> io.BufferedReader:
    # Non-blocking, so that opening a FIFO does not wait for a writer.
    try:
        fd = os.open(path, os.O_RDONLY | os.O_NONBLOCK | os.O_CLOEXEC)
    except OSError as error:
        raise RecordingError(f"cannot read '{path}': {error.strerror or error}") from None
    info = os.fstat(fd)
    if not stat.S_ISREG(info.st_mode):
        os.close(fd)
        kind = "a directory" if stat.S_ISDIR(info.st_mode) else "not a regular file"
        raise RecordingError(f"'{path}' is not a recording: it is {kind}")
    return os.fdopen(fd, "rb")


class _Reader:
    def __init__(self, result: RawRecording, stream: io.BufferedReader, size: int) -> None:
        self.mcap_records: Any = require("mcap.records", "record", "reading a recording")
        self.data_stream: Any = require("mcap.data_stream", "record", "reading a recording")
        self.path = result.path
        self.stream = stream
        self.size = size
        self.result = result
        self.batches: list[list[bytearray]] = []  # decoded since the last ones were handed on
        self.schemas: dict[int, tuple[str, str]] = {}  # id: (name, encoding)
        self.telemetry: list[int] = []  # channel ids
        self.other_topics: set[str] = set()

    def parse(self, kind: str, body: bytes) -> Any:
        return getattr(self.mcap_records, kind).read(self.data_stream.ReadDataStream(io.BytesIO(body)))

    def read(self) -> Iterator[list[bytearray]]:
        if self.size == 0:
            raise RecordingError(f"'{self.path}' is not a recording: it is empty")
        if self.stream.read(len(MAGIC)) != MAGIC:
            raise RecordingError(f"'{self.path}' is not a recording: it is not an MCAP file")
        position = len(MAGIC)
        first = True
        while position < self.size:
            prefix = self.stream.read(_RECORD_PREFIX)
            if len(prefix) < _RECORD_PREFIX:
                self.result.damage = f"the file ends inside a record at byte {position:,}"
                break
            opcode, length = prefix[0], int.from_bytes(prefix[1:], "little")
            if first and opcode != _HEADER:
                raise RecordingError(f"'{self.path}' is not a recording: it is not an MCAP file")
            first = False
            if length > self.size - position - _RECORD_PREFIX:
                self.result.damage = f"the file ends inside a record at byte {position:,}"
                break
            body = self.stream.read(length)
            try:
                self.handle(opcode, body, position)
            except _Damage as damage:
                self.result.damage = f"{damage} at byte {position:,}"
            except (self.data_stream.EndOfFile, struct.error, ValueError, UnicodeDecodeError) as error:
                self.result.damage = f"a record at byte {position:,} cannot be read ({error or type(error).__name__})"
            yield from self.batches  # with those decoded before a damaged part
            self.batches.clear()
            position += _RECORD_PREFIX + length
            if opcode == _FOOTER:
                self.result.complete = self.stream.read(len(MAGIC)) == MAGIC
                break
        if not self.telemetry:
            raise RecordingError(self.no_telemetry())

    def no_telemetry(self) -> str:
        if self.other_topics:
            topics = ", ".join(sorted(self.other_topics)[:5])
            return f"'{self.path}' is not a telemetry recording: its channels are {topics}"
        if self.result.damage is not None:
            return f"'{self.path}' is cut short before its telemetry channel ({self.result.damage})"
        return f"'{self.path}' is not a telemetry recording: it has no telemetry channel"

    def handle(self, opcode: int, body: bytes, position: int) -> None:
        if opcode == _HEADER:
            self.result.library = self.parse("Header", body).library
        elif opcode in (_SCHEMA, _CHANNEL):
            self.define(opcode, body)
        elif opcode == _METADATA:
            metadata = self.parse("Metadata", body)
            self.result.metadata[metadata.name] = dict(metadata.metadata)
        elif opcode == _CHUNK:
            self.decode(self.unpack(self.parse("Chunk", body)))
        elif opcode == _MESSAGE:
            # Chunked files have their messages in chunks; a message outside one is read the same way.
            self.decode(bytes([opcode]) + len(body).to_bytes(8, "little") + body)

    def define(self, opcode: int, body: bytes) -> None:
        if opcode == _SCHEMA:
            schema = self.parse("Schema", body)
            self.schemas[schema.id] = (schema.name, schema.encoding)
            return
        channel = self.parse("Channel", body)
        if channel.id in self.telemetry:
            return  # the summary repeats the channels
        if self.schemas.get(channel.schema_id) == (SCHEMA_NAME, ENCODING) and channel.message_encoding == ENCODING:
            self.telemetry.append(channel.id)
        else:
            self.other_topics.add(channel.topic)

    def unpack(self, chunk: Any) -> bytes:
        if chunk.uncompressed_size > _MAX_CHUNK_BYTES:
            raise _Damage(f"a chunk claims {chunk.uncompressed_size:,} bytes")
        try:
            if chunk.compression == "zstd":
                zstandard = require("zstandard", "record", "reading a recording")
                data = zstandard.ZstdDecompressor().decompress(chunk.data, max_output_size=chunk.uncompressed_size)
            elif chunk.compression == "lz4":
                data = require("lz4.frame", "record", "reading a recording").decompress(chunk.data)
            elif chunk.compression == "":
                data = chunk.data
            else:
                raise _Damage(f"a chunk is compressed with '{chunk.compression}', which this reader does not know")
        except _Damage:
            raise
        except Exception as error:  # each compressor has its own error class
            raise _Damage(f"a chunk does not decompress ({error})") from None
        if len(data) != chunk.uncompressed_size or (
            chunk.uncompressed_crc != 0 and zlib.crc32(data) != chunk.uncompressed_crc
        ):
            raise _Damage("a chunk fails its checksum")
        return bytes(data)

    def decode(self, records: bytes) -> None:
        start = 0
        while True:
            columns = [bytearray() for _ in COLUMNS]
            decoded, foreign, start, definition = _native.decode_telemetry_chunk(records, start, self.telemetry, columns)
            if decoded:
                self.batches.append(columns)
                self.result.packets += decoded
            self.result.other_messages += foreign
            if definition is None:
                return
            opcode, body = definition
            self.define(opcode, body)


def read_batches(path: str | os.PathLike[str], result: RawRecording) -> Iterator[list[bytearray]]:
    """The recording's packets a batch (a chunk) at a time, each batch one bytearray per column
    of schema.COLUMNS; `result` (its columns left empty) gets the metadata, the count and what
    the end of the file was like. Raises RecordingError, before any batch for a file that is not
    MCAP, after the last for one without a telemetry channel.
    """
    with _open_regular(os.fspath(path)) as stream:
        yield from _Reader(result, stream, os.fstat(stream.fileno()).st_size).read()


def read_recording(path: str | os.PathLike[str]) -> RawRecording:
    """Reads a recording's packets and metadata, up to the end of the file or the first part
    that the end cuts off. Raises RecordingError for a file that is not a recording (one line).
    """
    result = RawRecording(os.fspath(path))
    parts: list[list[bytearray]] = [[] for _ in COLUMNS]
    for batch in read_batches(path, result):
        for column, part in zip(parts, batch):
            column.append(part)
    # Joined once: growing one array batch by batch would copy it over and over.
    result.columns = {name: bytearray().join(column) for name, column in zip(COLUMNS, parts)}
    return result
