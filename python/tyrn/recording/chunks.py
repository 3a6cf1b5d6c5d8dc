"""Chunk records of an MCAP file: telling a real chunk from bytes that look like one, finding
the next one after damage, and unpacking one without trusting what it says about itself.
"""

from __future__ import annotations

import struct
import zlib
from collections.abc import Callable
from dataclasses import dataclass

from ..extras import require

CHUNK = 0x06
RECORD_PREFIX = 9  # opcode and length
# A chunk that claims to unpack to more than this is taken as damage, not as a reason to
# find that much memory. The recorder's chunks hold about 1 MiB; other writers' a few.
MAX_CHUNK_BYTES = 64 << 20
# zstd and lz4 add a few bytes per block to data that does not compress.
MAX_CHUNK_RECORD_BYTES = MAX_CHUNK_BYTES + (1 << 20)
COMPRESSIONS = ("", "zstd", "lz4")
# The chunk's fields before its records: start and end time, unpacked size and checksum,
# then the compression's name (a length and at most 4 letters) and the records' length.
_FIXED = struct.Struct("<QQQII")
HEAD_BYTES = _FIXED.size + 4 + 8
# How much of the file a search for the next chunk holds at a time.
_SEARCH_PIECE = 1 << 20


class ChunkDamage(Exception):
    """What is wrong with a chunk whose place in the file is sound."""


@dataclass(frozen=True)
class ChunkHead:
    uncompressed_size: int
    uncompressed_crc: int
    compression: str
    records_start: int  # in the record's body
    records_length: int


def chunk_head(body: bytes | memoryview, length: int) -> ChunkHead | None:
    """The fields at the start of a chunk record's body (at least HEAD_BYTES of it, or all of
    a shorter one), when they agree with the record's `length`; None for anything else."""
    if len(body) < _FIXED.size:
        return None
    _, _, size, crc, name_length = _FIXED.unpack_from(body)
    records_start = _FIXED.size + name_length + 8
    if name_length > 4 or len(body) < records_start:
        return None
    name = bytes(body[_FIXED.size : _FIXED.size + name_length])
    records_length = int.from_bytes(body[records_start - 8 : records_start], "little")
    if records_start + records_length != length or name.decode("latin-1") not in COMPRESSIONS:
        return None
    return ChunkHead(size, crc, name.decode(), records_start, records_length)


def find_chunk(read_at: Callable[[int, int], bytes], start: int, end: int) -> int:
    """Where the next whole chunk record starts at or after `start` (before `end`), or `end`.

    `read_at(offset, size)` reads the file; it is read a piece at a time, so a search through
    gigabytes of damage holds no more than one piece.
    """
    overlap = RECORD_PREFIX + HEAD_BYTES
    position = start
    while position < end:
        piece = read_at(position, min(_SEARCH_PIECE + overlap, end - position))
        last = len(piece) if position + len(piece) >= end else len(piece) - overlap
        found = piece.find(CHUNK, 0, last)
        while found != -1:
            if found + RECORD_PREFIX <= len(piece):
                length = int.from_bytes(piece[found + 1 : found + RECORD_PREFIX], "little")
                at = position + found
                if length <= min(MAX_CHUNK_RECORD_BYTES, end - at - RECORD_PREFIX) and chunk_head(
                    memoryview(piece)[found + RECORD_PREFIX : found + RECORD_PREFIX + HEAD_BYTES], length
                ):
                    return at
            found = piece.find(CHUNK, found + 1, last)
        if last <= 0:
            break
        position += last
    return end


def unpack(head: ChunkHead, data: bytes) -> bytes:
    """The chunk's records, never more than its declared size (and MAX_CHUNK_BYTES) of them;
    ChunkDamage when they are not exactly what it declares."""
    declared = head.uncompressed_size
    if declared > MAX_CHUNK_BYTES:
        raise ChunkDamage(f"a chunk that claims {declared:,} bytes, more than the {MAX_CHUNK_BYTES >> 20} MiB allowed")
    try:
        if head.compression == "zstd":
            zstandard = require("zstandard", "record", "reading a recording")
            reader = zstandard.ZstdDecompressor().stream_reader(data, read_across_frames=True)
            out = bytearray()
            # One byte past the declared size is enough to tell a chunk that unpacks to more.
            while len(out) <= declared:
                piece = reader.read(declared + 1 - len(out))
                if not piece:
                    break
                out += piece
            records = bytes(out)
        elif head.compression == "lz4":
            lz4 = require("lz4.frame", "record", "reading a recording")
            records = lz4.LZ4FrameDecompressor().decompress(data, max_length=declared + 1)
        else:
            records = data
    except Exception as error:  # each compressor has its own error class
        raise ChunkDamage(f"a chunk that does not decompress ({error})") from None
    if len(records) != declared:
        raise ChunkDamage(f"a chunk that unpacks to other than its declared {declared:,} bytes")
    if head.uncompressed_crc != 0 and zlib.crc32(records) != head.uncompressed_crc:
        raise ChunkDamage("a chunk that fails its checksum")
    return records
