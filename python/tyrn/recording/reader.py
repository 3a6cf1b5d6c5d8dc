"""Reading a recording back: its packets as columns, its metadata, and every part of it that
is damaged.

read_recording() walks the MCAP file record by record and needs neither its summary nor its
footer: the file of a recorder that was killed reads up to the last chunk that reached the
disk. A damaged part costs only itself: a chunk that fails to unpack is skipped, and after
bytes that are no record the reading goes on at the next whole chunk. The telemetry channel
is taken from whichever copy survives: the recorder repeats it at the start of every chunk,
and a finished file has it and its schema in its summary too. Only the standard library and
mcap (the `record` extra) are needed; numpy comes in with tyrn.recording.load().
"""

from __future__ import annotations

import io
import os
import stat
import struct
import zlib
from collections.abc import Callable, Iterator
from dataclasses import dataclass, field
from typing import Any

from .. import _native
from ..extras import require
from .chunks import (
    CHUNK,
    MAX_CHUNK_RECORD_BYTES,
    RECORD_PREFIX,
    ChunkDamage,
    chunk_head,
    find_chunk,
    unpack,
)
from .schema import COLUMNS, ENCODING, SCHEMA_NAME, TOPIC

MAGIC = b"\x89MCAP0\r\n"
# Opcodes of the MCAP records read here; any other known one is stepped over.
_HEADER, _FOOTER, _SCHEMA, _CHANNEL, _MESSAGE = 0x01, 0x02, 0x03, 0x04, 0x05
_CHUNK_INDEX, _STATISTICS, _METADATA, _DATA_END = 0x08, 0x0B, 0x0C, 0x0F
_OPCODES = range(0x01, 0x11)
# The records whose bodies are read: the others (indexes, attachments) are stepped over unread.
_READ = (_HEADER, _SCHEMA, _CHANNEL, _MESSAGE, CHUNK, _METADATA, _DATA_END)
_FOOTER_LENGTH = 20
# The records read besides chunks are small: a longer one is taken for a damaged length.
_MAX_RECORD_BYTES = 16 << 20
_CRC_PIECE = 1 << 20
CUT = "the file ends inside a record"
# Damaged ranges named in one line; the rest are counted.
_NAMED_RANGES = 3


class RecordingError(Exception):
    """The file cannot be read as a recording; the message is one line for the user."""


@dataclass(frozen=True)
class Damage:
    """A range of the file that could not be read, and why."""

    start: int
    end: int
    what: str

    def __str__(self) -> str:
        return f"bytes {self.start:,} to {self.end:,}: {self.what}"


@dataclass
class RawRecording:
    """A recording's packets as columns of raw values (see schema.KINDS), and what came with them."""

    path: str
    columns: dict[str, bytearray] = field(default_factory=dict)  # schema.COLUMNS, in that order
    packets: int = 0
    metadata: dict[str, dict[str, str]] = field(default_factory=dict)
    library: str = ""  # the writer named in the file's header
    finished: bool = False  # the footer is there: the recorder finished the file
    damaged: list[Damage] = field(default_factory=list)  # in file order
    other_messages: int = 0  # messages of channels that are not telemetry
    indexed: bool = False  # the summary indexes the chunks: readers can seek by time

    @property
    def complete(self) -> bool:
        """The recorder finished the file and every byte of it was read."""
        return self.finished and not self.damaged

    @property
    def damage(self) -> str | None:
        """The damaged ranges in one line; None when there are none."""
        if not self.damaged:
            return None
        named = "; ".join(str(damage) for damage in self.damaged[:_NAMED_RANGES])
        more = len(self.damaged) - _NAMED_RANGES
        return named + (f"; and {more:,} more damaged ranges" if more > 0 else "")

    def state(self) -> str | None:
        """A line about a recording that was not finished or is damaged; None when it is whole."""
        if self.damaged:
            return f"'{self.path}' is damaged ({self.damage}); read {self.packets:,} packets from the rest"
        if not self.finished:
            return f"'{self.path}' was not finished by its recorder; read {self.packets:,} packets"
        return None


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
        # What parsing a damaged record raises.
        self.unreadable = (self.data_stream.EndOfFile, struct.error, ValueError, UnicodeDecodeError)
        self.path = result.path
        self.stream = stream
        self.size = size
        self.result = result
        self.batches: list[list[bytearray]] = []  # decoded since the last ones were handed on
        self.schemas: dict[int, tuple[str, str]] = {}  # id: (name, encoding)
        self.telemetry: list[int] = []  # channel ids
        self.other_topics: set[str] = set()
        self.counted_messages: int | None = None  # by the summary's statistics
        self.summary_fault: Damage | None = None  # what is wrong with the footer's summary
        self.data_end: tuple[int, int] | None = None  # where the data ends, and its checksum
        # Given the records of every intact chunk, and the schemas and channels outside them
        # (the summary's first).
        self.on_records: Callable[[bytes], None] | None = None

    def read_at(self, offset: int, size: int) -> bytes:
        self.stream.seek(offset)
        return self.stream.read(size)

    def parse(self, kind: str, body: bytes) -> Any:
        return getattr(self.mcap_records, kind).read(self.data_stream.ReadDataStream(io.BytesIO(body)))

    def damaged(self, start: int, end: int, what: str) -> None:
        self.result.damaged.append(Damage(start, end, what))

    def read(self) -> Iterator[list[bytearray]]:
        if self.size == 0:
            raise RecordingError(f"'{self.path}' is not a recording: it is empty")
        if self.read_at(0, len(MAGIC)) != MAGIC:
            raise RecordingError(f"'{self.path}' is not a recording: it is not an MCAP file")
        self.read_summary()
        position = len(MAGIC)
        while position < self.size:
            length = self.record_at(position)
            if length is None:
                resume = find_chunk(self.read_at, position + 1, self.size)
                cut = resume == self.size and self.size - position < RECORD_PREFIX + self.claimed(position)
                self.damaged(position, resume, CUT if cut else "bytes that are no record")
                position = resume
                continue
            opcode = self.read_at(position, 1)[0]
            end = position + RECORD_PREFIX + length
            try:
                if opcode in _READ:
                    self.handle(opcode, self.read_at(position + RECORD_PREFIX, length), position)
            except ChunkDamage as damage:
                self.damaged(position, end, str(damage))
            except _Resync as resync:
                resume = find_chunk(self.read_at, position + 1, self.size)
                self.damaged(position, resume, str(resync))
                end = resume
            except self.unreadable as error:
                self.damaged(position, end, f"a record that cannot be read ({error or type(error).__name__})")
            yield from self.batches  # with those decoded before a damaged part
            self.batches.clear()
            position = end
            if opcode == _FOOTER:
                self.result.finished = self.read_at(position, len(MAGIC)) == MAGIC
                if not self.result.finished:
                    self.damaged(position, self.size, "a footer without the closing magic after it")
                elif position + len(MAGIC) < self.size:
                    self.damaged(position + len(MAGIC), self.size, "bytes after the end of the recording")
                break
        self.check_whole()
        if not self.telemetry:
            raise RecordingError(self.no_telemetry())

    def claimed(self, position: int) -> int:
        prefix = self.read_at(position, RECORD_PREFIX)
        return int.from_bytes(prefix[1:], "little") if len(prefix) == RECORD_PREFIX else 0

    def record_at(self, position: int) -> int | None:
        """The length of a sound record at `position`: a known opcode, a length that fits, and
        after it the end of the file or the start of another record; None for anything else."""
        prefix = self.read_at(position, RECORD_PREFIX)
        if len(prefix) < RECORD_PREFIX or prefix[0] not in _OPCODES:
            return None
        length = int.from_bytes(prefix[1:], "little")
        limit = MAX_CHUNK_RECORD_BYTES if prefix[0] == CHUNK else _MAX_RECORD_BYTES if prefix[0] in _READ else length
        if length > min(limit, self.size - position - RECORD_PREFIX):
            return None
        after = position + RECORD_PREFIX + length
        # A chunk's own fields check its length; any other record is checked by the opcode of
        # the next (only that: a file cut inside the next record is told there).
        if prefix[0] in (CHUNK, _FOOTER) or after == self.size:
            return length
        return length if self.read_at(after, 1)[0] in _OPCODES else None

    def read_summary(self) -> None:
        """Takes the schemas, channels and message count from the summary of a finished file,
        so that chunks whose own copies are damaged can still be read."""
        footer_at = self.size - len(MAGIC) - RECORD_PREFIX - _FOOTER_LENGTH
        if footer_at < len(MAGIC) or self.read_at(self.size - len(MAGIC), len(MAGIC)) != MAGIC:
            return
        footer = self.read_at(footer_at, RECORD_PREFIX + _FOOTER_LENGTH)
        if footer[:RECORD_PREFIX] != bytes([_FOOTER]) + _FOOTER_LENGTH.to_bytes(8, "little"):
            return
        start, _, crc = struct.unpack_from("<QQI", footer, RECORD_PREFIX)
        start = start or footer_at  # a file without a summary
        if not len(MAGIC) <= start <= footer_at:
            self.summary_fault = Damage(footer_at, self.size, "a footer whose summary lies outside the file")
            return
        if footer_at - start > _MAX_RECORD_BYTES:
            return  # another writer's long summary: left unread, its chunks are read all the same
        summary = self.read_at(start, footer_at - start)
        if crc != 0 and zlib.crc32(footer[:-4], zlib.crc32(summary)) != crc:
            self.summary_fault = Damage(start, footer_at, "a summary that fails its checksum")
            return
        position = 0
        try:
            while position < len(summary):
                opcode = summary[position]
                length = int.from_bytes(summary[position + 1 : position + RECORD_PREFIX], "little")
                body = summary[position + RECORD_PREFIX : position + RECORD_PREFIX + length]
                if opcode in (_SCHEMA, _CHANNEL):
                    self.define(opcode, body)
                    if self.on_records is not None:
                        self.on_records(summary[position : position + RECORD_PREFIX + length])
                elif opcode == _STATISTICS:
                    self.counted_messages = self.parse("Statistics", body).message_count
                elif opcode == _CHUNK_INDEX:
                    self.result.indexed = True
                position += RECORD_PREFIX + length
        except self.unreadable:
            self.summary_fault = Damage(start, footer_at, "a summary whose records cannot be read")

    def check_whole(self) -> None:
        """Damage that no record showed: the summary's or the data's checksum, or a count of
        messages other than those read."""
        if not self.result.finished:
            return
        fault = self.summary_fault
        if fault is not None and not any(d.start < fault.end and fault.start < d.end for d in self.result.damaged):
            self.result.damaged.append(fault)
        if self.result.damaged:
            return
        read = self.result.packets + self.result.other_messages
        if self.counted_messages not in (None, read):
            self.damaged(0, self.size, f"the summary counts {self.counted_messages:,} messages, {read:,} were read")
        elif self.data_end is not None and self.data_end[1] != 0:
            position, expected = self.data_end
            crc = 0
            for offset in range(0, position, _CRC_PIECE):
                crc = zlib.crc32(self.read_at(offset, min(_CRC_PIECE, position - offset)), crc)
            if crc != expected:
                self.damaged(0, position, "a part that fails the data's checksum")

    def no_telemetry(self) -> str:
        if self.other_topics:
            topics = ", ".join(sorted(self.other_topics)[:5])
            return f"'{self.path}' is not a telemetry recording: its channels are {topics}"
        if [damage.what for damage in self.result.damaged] == [CUT]:
            return f"'{self.path}' is cut short before its telemetry channel ({self.result.damage})"
        if self.result.damaged:
            return f"'{self.path}' has no readable telemetry channel; it is damaged ({self.result.damage})"
        return f"'{self.path}' is not a telemetry recording: it has no telemetry channel"

    def handle(self, opcode: int, body: bytes, position: int) -> None:
        if opcode == _HEADER:
            self.result.library = self.parse("Header", body).library
        elif opcode in (_SCHEMA, _CHANNEL):
            self.define(opcode, body)
            if self.on_records is not None:
                self.on_records(bytes([opcode]) + len(body).to_bytes(8, "little") + body)
        elif opcode == _METADATA:
            metadata = self.parse("Metadata", body)
            self.result.metadata[metadata.name] = dict(metadata.metadata)
        elif opcode == CHUNK:
            head = chunk_head(body, len(body))
            if head is None:
                raise _Resync("a chunk whose fields do not agree with its length")
            records = unpack(head, body[head.records_start : head.records_start + head.records_length])
            self.decode(records)
            if self.on_records is not None:
                self.on_records(records)
        elif opcode == _DATA_END:
            self.data_end = (position, int.from_bytes(body[:4], "little"))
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
            return  # copies of the channel: in chunks and in the summary
        schema = self.schemas.get(channel.schema_id)
        # The recorder repeats only the channel in each chunk: when every copy of the schema is
        # damaged, the topic tells the telemetry (and a message that is not telemetry is damage).
        ours = schema == (SCHEMA_NAME, ENCODING) or (schema is None and channel.topic == TOPIC)
        if ours and channel.message_encoding == ENCODING:
            self.telemetry.append(channel.id)
            self.other_topics.discard(channel.topic)
        else:
            self.other_topics.add(channel.topic)

    def decode(self, records: bytes) -> None:
        start = 0
        try:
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
        except ValueError as error:
            raise ChunkDamage(f"a chunk whose records cannot be read ({error})") from None


class _Resync(Exception):
    """A record that is not what its place claims: the reading goes on at the next chunk."""


def read_batches(
    path: str | os.PathLike[str], result: RawRecording, on_records: Callable[[bytes], None] | None = None
) -> Iterator[list[bytearray]]:
    """The recording's packets a batch (a chunk) at a time, each batch one bytearray per column
    of schema.COLUMNS; `result` (its columns left empty) gets the metadata, the count and the
    damaged ranges. `on_records` is given the records of each intact chunk (all channels), and
    the schemas and channels outside chunks. Raises RecordingError, before any batch for a
    file that is not MCAP, after the last for one without a readable telemetry channel.
    """
    with _open_regular(os.fspath(path)) as stream:
        reader = _Reader(result, stream, os.fstat(stream.fileno()).st_size)
        reader.on_records = on_records
        yield from reader.read()


def read_recording(path: str | os.PathLike[str]) -> RawRecording:
    """Reads a recording's packets and metadata from every part of the file that is intact.
    Raises RecordingError for a file that is not a recording (one line).
    """
    result = RawRecording(os.fspath(path))
    parts: list[list[bytearray]] = [[] for _ in COLUMNS]
    for batch in read_batches(path, result):
        for column, part in zip(parts, batch):
            column.append(part)
    # Joined once: growing one array batch by batch would copy it over and over.
    result.columns = {name: bytearray().join(column) for name, column in zip(COLUMNS, parts)}
    return result
