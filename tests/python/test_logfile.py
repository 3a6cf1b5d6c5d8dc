"""The log-file generator writes files a replaying reader accepts record for record."""

from __future__ import annotations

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
