"""The log-file generator writes files a replaying reader accepts record for record, and the
scanner summarises them."""

from __future__ import annotations

import os
import subprocess
import sys
from pathlib import Path

import pytest

from tyrn import logfile
from tyrn.logfile import read_records

@pytest.mark.parametrize(
    "options",
    [
        {},
        {"padding": True},
        {"padding": True, "end_marker": True, "trailing": 5},
        {"types": "M", "rate_hz": 3.0},
    ],
)
def test_written_records_are_exactly_what_a_reader_replays(tmp_path, options):
    path = tmp_path / "flight.log"
    written = logfile.write_log(path, records=200, seed=3, **options)
    data = path.read_bytes()

    assert len(written) == 200
    assert read_records(data) == written
    assert data[:8] == b"TYRN log" and len(data) >= 286
    rate = options.get("rate_hz", 100.0)
    assert [tick for _, tick in written[:3]] == [0, round(168e6 / rate), round(2 * 168e6 / rate)]


def test_timestamps_wrap_around_the_32_bit_counter(tmp_path):
    written = logfile.write_log(tmp_path / "wrap.log", records=4, rate_hz=1.0, start_tick=2**32 - 100)
    ticks = [tick for _, tick in written]
    assert ticks[0] == 2**32 - 100 and ticks[1] == 168_000_000 - 100
    assert all((later - earlier) % 2**32 == 168_000_000 for earlier, later in zip(ticks, ticks[1:]))


def test_same_seed_gives_the_same_file(tmp_path):
    logfile.write_log(tmp_path / "a.log", records=50, seed=9, padding=True)
    logfile.write_log(tmp_path / "b.log", records=50, seed=9, padding=True)
    logfile.write_log(tmp_path / "c.log", records=50, seed=10, padding=True)
    assert (tmp_path / "a.log").read_bytes() == (tmp_path / "b.log").read_bytes()
    assert (tmp_path / "a.log").read_bytes() != (tmp_path / "c.log").read_bytes()


@pytest.mark.parametrize(
    "options",
    [{"records": -1}, {"rate_hz": 0.0}, {"rate_hz": float("nan")}, {"types": "AX"}, {"trailing": 2}],
)
def test_impossible_requests_are_refused(tmp_path, options):
    with pytest.raises(ValueError):
        logfile.write_log(tmp_path / "bad.log", **options)


def test_command_line_writes_the_requested_records(tmp_path):
    path = tmp_path / "cli.log"
    result = subprocess.run(
        [sys.executable, "-m", "tyrn.logfile", str(path), "--records", "30", "--rate", "50",
         "--end-marker", "--trailing", "3"],
        capture_output=True, text=True, check=True,
    )  # fmt: skip
    assert "30 records" in result.stdout
    records = read_records(path.read_bytes())
    assert len(records) == 30 and records[1][1] == 168_000_000 // 50


def log_files(tmp_path):
    """Logs whose records, padding, damage and end marker fall across piece boundaries."""
    header = logfile.make_header(0, 100.0)
    made = {}
    for name, options in {"padding": {"padding": True}, "end marker": {"padding": True, "end_marker": True, "trailing": 9}}.items():
        logfile.write_log(tmp_path / f"{name}.log", records=600, seed=4, **options)
        made[name] = (tmp_path / f"{name}.log").read_bytes()
    body = made["padding"][logfile.HEADER_SIZE :]
    made["damaged"] = header + b"".join(body[i : i + 40] + b"\xff" * 13 for i in range(0, len(body), 40))
    made["20 zeros, then 21"] = header + body[:500] + bytes(20) + body[:500] + bytes(21) + body[:500]
    made["cut record at the end"] = header + body[:500] + b"I" + bytes(7)
    return made


@pytest.mark.parametrize("piece", [1, 5, 64, 4096, logfile.PIECE_BYTES])
def test_a_scan_in_pieces_finds_what_a_reader_of_the_whole_file_finds(piece, tmp_path, monkeypatch):
    monkeypatch.setattr(logfile, "PIECE_BYTES", piece)
    for name, data in log_files(tmp_path).items():
        path = tmp_path / "scanned.log"
        path.write_bytes(data)
        area = logfile.RecordArea()
        expected = logfile._summarize(logfile.iter_records(data, area), area)
        assert logfile.scan_log(path) == expected, name
        assert expected.records > 0


def test_a_log_that_shrinks_while_it_is_scanned_is_refused_in_one_line(tmp_path, monkeypatch):
    monkeypatch.setattr(logfile, "PIECE_BYTES", 4096)
    path = tmp_path / "shrinking.log"
    logfile.write_log(path, records=2000, seed=1)
    size = path.stat().st_size

    def read_then_shrink(fd, length, offset):
        data = os.pread(fd, length, offset)
        os.truncate(path, 10_000)  # a mapped file would now raise SIGBUS
        return data

    with pytest.raises(ValueError) as refused:
        logfile.scan_log(path, read_at=read_then_shrink)
    assert str(refused.value) == f"'{path}' cannot be replayed: it shrank from {size:,} to 10,000 bytes while it was read"


@pytest.mark.parametrize(
    "size, refusal",
    [
        (10 * 10**9, "it has 10,000,000,000 bytes, more than the 1 GiB a log may hold"),
        (logfile.MAX_LOG_BYTES + 1, f"it has {logfile.MAX_LOG_BYTES + 1:,} bytes, more than the 1 GiB a log may hold"),
        (logfile.MAX_LOG_BYTES, None),  # read up to the 21 zeros that end its data
    ],
    ids=["10 GB", "just over", "at the limit"],
)
def test_a_huge_sparse_file_is_refused_by_its_size_or_ends_at_its_zeros(size, refusal, tmp_path):
    path = tmp_path / "sparse.log"
    path.write_bytes(b"")
    os.truncate(path, size)
    reads = []

    def counted(fd, length, offset):
        reads.append(length)
        return os.pread(fd, length, offset)

    if refusal is not None:
        with pytest.raises(ValueError, match=f"^'{path}' is not a log: {refusal}$"):
            logfile.scan_log(path, read_at=counted)
        assert reads == []
    else:
        summary = logfile.scan_log(path, read_at=counted)
        assert (summary.records, summary.data_bytes) == (0, 0)
        assert reads == [logfile.PIECE_BYTES]


@pytest.mark.parametrize("command", [["replay", "/dev/null"], ["record", "/dev/null", "-o", "out.mcap", "--replay"]], ids=lambda c: c[0])
def test_replaying_commands_refuse_a_huge_log_in_one_line_before_the_port(command, tmp_path, capsys, monkeypatch):
    from tyrn.cli.main import main

    if command[0] == "record":
        pytest.importorskip("mcap", reason="the record extra (mcap) is not installed")
    monkeypatch.chdir(tmp_path)
    path = tmp_path / "huge.log"
    path.write_bytes(b"")
    os.truncate(path, 10 * 10**9)
    assert main([*command, str(path)]) == 1
    captured = capsys.readouterr()
    assert captured.out == ""
    assert captured.err == f"tyrn: '{path}' is not a log: it has 10,000,000,000 bytes, more than the 1 GiB a log may hold\n"
    assert not (tmp_path / "out.mcap").exists()


def log_bytes(records: int, tmp_path: Path, **options) -> bytes:
    logfile.write_log(tmp_path / "made.log", records=records, seed=2, **options)
    return (tmp_path / "made.log").read_bytes()


def test_log_scan_finds_what_the_generator_wrote_across_a_counter_wrap(tmp_path):
    path = tmp_path / "wrap.log"
    written = logfile.write_log(path, records=200, rate_hz=50.0, start_tick=2**32 - 168_000_000,
                                padding=True, end_marker=True, trailing=4)
    assert logfile.read_records(path.read_bytes()) == written
    summary = logfile.scan_log(path)
    assert summary.records == 200
    assert summary.record_bytes == sum(logfile.RECORD_SIZES[ord(kind)] for kind, _ in written)
    assert summary.duration_seconds == pytest.approx(199 / 50)
    assert summary.paced_seconds == pytest.approx((199 - 74) / 50)
    assert summary.replay_seconds(speed=2.0) == pytest.approx(0.1 + (199 - 74) / 100)

    assert summary.skipped_bytes == 0 and summary.padding_bytes > 0
    # The data ends at the marker: the trailing records are not part of it.
    assert summary.data_bytes == summary.record_bytes + summary.padding_bytes < path.stat().st_size - 286 - 32

    (tmp_path / "damaged.log").write_bytes(log_bytes(10, tmp_path, types="A") + b"\xff" * 7 + b"I" + bytes(5))
    damaged = logfile.scan_log(tmp_path / "damaged.log")
    assert (damaged.records, damaged.padding_bytes) == (10, 0)
    assert damaged.skipped_bytes == 7 + 6  # the stray bytes, and the record cut off by the end
    assert damaged.data_bytes == 10 * 11 + 13

    (tmp_path / "short.log").write_bytes(bytes(100))
    with pytest.raises(ValueError, match="it has only 100 bytes, fewer than its 286-byte header"):
        logfile.scan_log(tmp_path / "short.log")
