"""Damaged recordings: every intact chunk is read wherever the damage is, every damaged range
is reported, `complete` holds only for a whole file, and a chunk that unpacks to more than it
may costs no memory. Corrupted files come from fixed seeds.
"""

from __future__ import annotations

import random
import struct
import tracemalloc

import pytest

from tyrn_client import TYRNDataPacket

pytest.importorskip("mcap", reason="the record extra (mcap) is not installed")

from mcap.data_stream import RecordBuilder  # noqa: E402
from mcap.records import Chunk  # noqa: E402

from tyrn import _native  # noqa: E402
from tyrn.cli.main import main  # noqa: E402
from tyrn.recording import HOST_TIME, RecordingWriter, read_recording  # noqa: E402
from tyrn.recording.chunks import MAX_CHUNK_BYTES  # noqa: E402
from tyrn.recording.schema import ENCODING, SCHEMA_NAME, TOPIC, descriptor_set  # noqa: E402

CHUNKS, PER_CHUNK = 40, 25
MAGIC = b"\x89MCAP0\r\n"


def packets(chunk: int) -> list[TYRNDataPacket]:
    return [TYRNDataPacket(chunk + i / 100, *[chunk * 100 + i + k for k in range(17)]) for i in range(PER_CHUNK)]


def host_times(chunks) -> set[int]:
    """The host times of the packets of those chunks (chunk c holds c * 1000 + i)."""
    return {c * 1000 + i for c in chunks for i in range(PER_CHUNK)}


def write(path, *, finish=True):
    """A recording of CHUNKS chunks as the recorder writes them."""
    with open(path, "wb") as stream:
        writer = RecordingWriter(stream, library="test", sync=False, clock=lambda: 0.0)
        writer.start({"device_info": {"id": "0x01"}})
        for chunk in range(CHUNKS):
            for i, p in enumerate(packets(chunk)):
                writer.write([p], chunk * 1000 + i)
            writer.close_chunk()
        if finish:
            writer.close()
    return path


def write_without_repeats(path, *, finish=True):
    """A recording as the recorder wrote it before each chunk repeated the channel: the
    schema and channel only in the first chunk and in the summary."""
    from mcap.writer import CompressionType, IndexType, Writer

    with open(path, "wb") as stream:
        writer = Writer(stream, compression=CompressionType.ZSTD, index_types=IndexType.METADATA)
        writer.start(library="test")
        writer.add_metadata("device_info", {"id": "0x01"})
        channel = writer.register_channel(TOPIC, ENCODING, writer.register_schema(SCHEMA_NAME, ENCODING, descriptor_set()))
        for chunk in range(CHUNKS):
            for i, message in enumerate(_native.encode_telemetry_messages(packets(chunk))):
                writer.add_message(channel, chunk * 1000 + i, message, chunk * 1000 + i)
            writer.flush()
        if finish:
            writer.finish()
    return path


def records(data: bytes) -> list[tuple[int, int, int]]:
    """(opcode, start, end) of each record of a sound file."""
    found, position = [], len(MAGIC)
    while position + 9 <= len(data):
        opcode, length = data[position], int.from_bytes(data[position + 1 : position + 9], "little")
        found.append((opcode, position, position + 9 + length))
        position += 9 + length
    return found


def chunks(data: bytes) -> list[tuple[int, int]]:
    return [(start, end) for opcode, start, end in records(data) if opcode == 0x06]


def summary_start(data: bytes) -> int:
    return next(start for opcode, start, _ in records(data) if opcode == 0x0F)  # the data end record


def flip(data: bytearray, *positions: int) -> None:
    for position in positions:
        data[position] ^= 0x10


def overwrite(data: bytearray, start: int, end: int) -> None:
    data[start:end] = random.Random(1).randbytes(end - start)


# Each row damages a fresh file: (how it is written, what is done to it, the chunks lost, how
# many damaged ranges are reported).
DAMAGE = {
    "a bit in the first chunk": (write, lambda d: flip(d, chunks(d)[0][0] + 200), {0}, 1),
    "a bit in the first chunk of a killed recorder's file": (
        lambda p: write(p, finish=False), lambda d: flip(d, chunks(d)[0][0] + 200), {0}, 1),
    "a bit in the first chunk of an older file: the summary's channel": (
        write_without_repeats, lambda d: flip(d, chunks(d)[0][0] + 200), {0}, 1),
    "a bit in a chunk's length": (write, lambda d: flip(d, chunks(d)[7][0] + 3), {7}, 1),
    "a bit in a chunk's records length": (write, lambda d: flip(d, chunks(d)[7][0] + 9 + 36 + 4), {7}, 1),
    "bits in three chunks": (write, lambda d: flip(d, chunks(d)[3][1] - 5, chunks(d)[4][1] - 5, chunks(d)[30][0] + 100), {3, 4, 30}, 3),
    "random bytes over one chunk and into the next": (write, lambda d: overwrite(d, chunks(d)[9][0], chunks(d)[10][0] + 300), {9, 10}, 1),
    "a bit in the metadata record's length": (write, lambda d: flip(d, records(d)[1][1] + 5), set(), 1),
    "a bit in the summary": (write, lambda d: flip(d, summary_start(d) + 40), set(), 1),
    "a bit in the footer's summary start": (write, lambda d: flip(d, len(d) - 8 - 20 + 5), set(), 1),
    "the footer's magic": (write, lambda d: flip(d, len(d) - 1), set(), 1),
    "cut inside the last chunk": (lambda p: write(p, finish=False), lambda d: d.__delitem__(slice(chunks(d)[-1][1] - 10, None)), {CHUNKS - 1}, 1),
}


def damaged(damage: str, tmp_path) -> tuple:
    """A recording written and damaged as the row of DAMAGE says, and its bytes."""
    make, harm, _, _ = DAMAGE[damage]
    path = make(tmp_path / "r.mcap")
    data = bytearray(path.read_bytes())
    harm(data)
    path.write_bytes(bytes(data))
    return path, data


@pytest.mark.parametrize("damage", list(DAMAGE))
def test_every_intact_chunk_is_read_and_every_damaged_range_reported(damage, tmp_path):
    path, data = damaged(damage, tmp_path)
    _, _, lost, ranges = DAMAGE[damage]
    raw = read_recording(path)
    kept = set(range(CHUNKS)) - lost
    assert set(struct.unpack(f"={raw.packets}q", raw.columns[HOST_TIME])) == host_times(kept)
    assert raw.packets == len(kept) * PER_CHUNK
    assert not raw.complete
    assert len(raw.damaged) == ranges, raw.damaged
    assert all(0 <= d.start < d.end <= len(data) for d in raw.damaged)
    assert raw.state().startswith(f"'{path}' is damaged (bytes {raw.damaged[0].start:,} to ")
    assert raw.state().endswith(f"; read {raw.packets:,} packets from the rest")


def test_a_whole_file_alone_is_complete(tmp_path):
    for make in (write, write_without_repeats):
        raw = read_recording(make(tmp_path / f"{make.__name__}.mcap"))
        assert raw.complete and raw.damaged == [] and raw.damage is None and raw.state() is None
        assert raw.packets == CHUNKS * PER_CHUNK and raw.metadata == {"device_info": {"id": "0x01"}}
    killed = read_recording(write(tmp_path / "killed.mcap", finish=False))
    assert killed.packets == CHUNKS * PER_CHUNK and not killed.complete and killed.damaged == []


@pytest.mark.parametrize("seed", range(8))
def test_ten_random_bit_flips_lose_only_the_chunks_they_hit(seed, tmp_path):
    path = write(tmp_path / "r.mcap")
    data = bytearray(path.read_bytes())
    layout = chunks(data)
    rng = random.Random(seed)
    flips = [rng.randrange(len(data)) for _ in range(10)]
    for position in flips:
        data[position] ^= 1 << rng.randrange(8)
    path.write_bytes(bytes(data))

    raw = read_recording(path)
    got = set(struct.unpack(f"={raw.packets}q", raw.columns[HOST_TIME]))
    hit = {index for index, (start, end) in enumerate(layout) if any(start <= f < end for f in flips)}
    # A flip in a chunk's time fields harms nothing: such a chunk may still be read.
    assert host_times(set(range(CHUNKS)) - hit) <= got <= host_times(range(CHUNKS))
    for index, (start, end) in enumerate(layout):
        if not host_times({index}) <= got:
            assert any(d.start <= start and end <= d.end for d in raw.damaged), (index, raw.damaged)
    assert not raw.complete and raw.damaged


def test_dump_of_a_damaged_file_writes_the_intact_chunks_and_names_the_damage(tmp_path, capsysbinary):
    path = write(tmp_path / "r.mcap")
    data = bytearray(path.read_bytes())
    flip(data, chunks(data)[0][0] + 200)
    path.write_bytes(bytes(data))
    assert main(["dump", str(path)]) == 0
    captured = capsysbinary.readouterr()
    assert captured.out.decode().count("\n") == 1 + (CHUNKS - 1) * PER_CHUNK
    assert captured.err.decode() == f"Note: {read_recording(path).state()}.\n"
    assert "is damaged (bytes " in captured.err.decode()


def zero_bomb(compression: str, size: int) -> bytes:
    """`size` zero bytes compressed, without ever holding them."""
    block = bytes(1 << 20)
    if compression == "zstd":
        import zstandard

        compressor = zstandard.ZstdCompressor(level=1, write_content_size=False).compressobj()
        return b"".join(compressor.compress(block) for _ in range(size // len(block))) + compressor.flush()
    lz4 = pytest.importorskip("lz4.frame")
    compressor = lz4.LZ4FrameCompressor()
    return compressor.begin() + b"".join(compressor.compress(block) for _ in range(size // len(block))) + compressor.flush()


def bomb_chunk(compression: str, declared: int) -> bytes:
    builder = RecordBuilder()
    Chunk(message_start_time=0, message_end_time=0, uncompressed_size=declared, uncompressed_crc=0,
          compression=compression, data=zero_bomb(compression, 256 << 20)).write(builder)
    return builder.end()


@pytest.mark.parametrize("compression", ["zstd", "lz4"])
@pytest.mark.parametrize("declared", [1000, 256 << 20], ids=["declared small", "declared as it is"])
def test_chunks_that_inflate_to_much_more_are_refused_without_the_memory(compression, declared, tmp_path):
    path = write(tmp_path / "r.mcap", finish=False)
    data = bytearray(path.read_bytes())
    bomb = bomb_chunk(compression, declared)
    for start, _ in reversed(chunks(data)[1:4]):
        data[start:start] = bomb
    path.write_bytes(bytes(data))

    tracemalloc.start()
    try:
        raw = read_recording(path)
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert raw.packets == CHUNKS * PER_CHUNK and len(raw.damaged) == 3
    assert {d.end - d.start for d in raw.damaged} == {len(bomb)}
    what = "more than the 64 MiB allowed" if declared > MAX_CHUNK_BYTES else "unpacks to other than its declared"
    assert all(what in d.what for d in raw.damaged)
    assert peak < 16 << 20


def test_any_damage_gives_packets_or_a_one_line_refusal_never_another_error(tmp_path):
    from tyrn.recording import RecordingError

    whole = write(tmp_path / "whole.mcap").read_bytes()
    path = tmp_path / "r.mcap"
    rng = random.Random(7)
    for _ in range(300):
        data = bytearray(whole)
        for _ in range(rng.randrange(1, 6)):
            at, size = rng.randrange(len(data)), rng.randrange(1, 64)
            kind = rng.randrange(4)
            if kind == 0:
                data[at] ^= 1 << rng.randrange(8)
            elif kind == 1:
                data[at : at + size] = rng.randbytes(size)
            elif kind == 2:
                del data[at : at + size]
            else:
                data[at:at] = rng.randbytes(size)
        path.write_bytes(bytes(data))
        try:
            raw = read_recording(path)
        except RecordingError as error:
            assert "\n" not in str(error)
            continue
        assert set(struct.unpack(f"={raw.packets}q", raw.columns[HOST_TIME])) <= host_times(range(CHUNKS))
        assert raw.damaged or data == whole


@pytest.mark.parametrize("damage", list(DAMAGE))
def test_recover_writes_every_intact_chunk_indexed_and_replaces_only_a_file_that_loses_nothing(damage, tmp_path, capsys):
    path, data = damaged(damage, tmp_path)
    before = read_recording(path)

    out = tmp_path / "out.mcap"
    assert main(["recover", str(path), "-o", str(out)]) == 0
    fixed = read_recording(out)
    assert fixed.complete and fixed.indexed
    assert fixed.columns == before.columns and fixed.metadata == before.metadata
    assert fixed.other_messages == before.other_messages
    capsys.readouterr()

    # Only a power cut's last record is lost by replacing the file itself.
    replaced = main(["recover", str(path)])
    if damage == "cut inside the last chunk":
        assert replaced == 0 and read_recording(path).columns == before.columns and read_recording(path).complete
    else:
        assert replaced == 1 and path.read_bytes() == bytes(data)
        assert capsys.readouterr().err.endswith("; give -o OUT to write what is intact to another file\n")


@pytest.mark.parametrize(
    ("finish", "args", "status", "out", "err"),
    [
        (False, [], 0, "Wrote 1,000 packets and ", ""),
        (True, [], 0, "'{path}' is finished and indexed; left as it is.\n", ""),
        (False, ["-o", "{path}", "--force"], 1, "", "tyrn: '{path}' is the input '{path}'; writing it would destroy what is read\n"),
    ],
    ids=["a killed recorder's file is replaced", "a finished file is left alone", "never over its input"],
)
def test_recover_in_place(finish, args, status, out, err, tmp_path, capsys):
    path = write(tmp_path / "r.mcap", finish=finish)
    before = path.read_bytes()
    assert main(["recover", str(path), *(a.format(path=path) for a in args)]) == status
    captured = capsys.readouterr()
    assert captured.out.startswith(out.format(path=path)) and captured.err == err.format(path=path)
    raw = read_recording(path)
    assert raw.packets == CHUNKS * PER_CHUNK and raw.complete == (status == 0)
    if status != 0 or finish:
        assert path.read_bytes() == before


def test_recover_refuses_what_is_not_a_recording_in_one_line(tmp_path, capsys):
    path = tmp_path / "notes.mcap"
    path.write_bytes(b"not a recording at all")
    assert main(["recover", str(path), "-o", str(tmp_path / "out.mcap")]) == 1
    assert capsys.readouterr().err == f"tyrn: '{path}' is not a recording: it is not an MCAP file\n"
    assert not (tmp_path / "out.mcap").exists()
