"""Recording from the dashboard, against tyrn-sim: the file's name and folder, the writer
on the board thread, a write that fails, and the command line's recorder when it is missing
or there.

Needs the dashboard extra; the tests skip without it.
"""

from __future__ import annotations

import asyncio
import io
import re
import sys
import threading
from collections.abc import Awaitable, Callable, Mapping, Sequence
from pathlib import Path
from typing import Any, BinaryIO

import pytest

pytest.importorskip("aiohttp", reason="the dashboard extra is not installed")

import tyrn_client  # noqa: E402
from tyrn.dashboard.board import BoardThread  # noqa: E402
from tyrn.dashboard.recording import Recorder, Recording, command_line_recorder, file_name  # noqa: E402
from tyrn.dashboard.server import CommandRefused  # noqa: E402
from tyrn.recording import schema  # noqa: E402
from tyrn.recording.reader import read_recording  # noqa: E402
from tyrn.sim import Simulator  # noqa: E402

from conftest import needs_sim  # noqa: E402


class FakeWriter:
    """Counts what it is given, on which thread, and fails on demand."""

    def __init__(self, stream: BinaryIO, fail_after: int | None) -> None:
        self.stream = stream
        self.fail_after = fail_after
        self.packets = 0
        self.metadata: Mapping[str, Mapping[str, str]] = {}
        self.threads: set[str] = set()
        self.closed = False

    def start(self, metadata: Mapping[str, Mapping[str, str]]) -> None:
        self.threads.add(threading.current_thread().name)
        self.metadata = metadata
        self.stream.write(b"head")

    def write(self, packets: Sequence[tyrn_client.TYRNDataPacket], host_time_ns: int) -> None:
        self.threads.add(threading.current_thread().name)
        if self.fail_after is not None and self.packets >= self.fail_after:
            raise OSError("No space left on device")
        self.packets += len(packets)
        self.stream.write(b"p" * len(packets))

    def close(self) -> None:
        self.threads.add(threading.current_thread().name)
        self.closed = True


def fake_recorder(writers: list[FakeWriter], fail_after: int | None = None) -> Callable[[], Recorder]:
    def writer(stream: BinaryIO) -> FakeWriter:
        writers.append(FakeWriter(stream, fail_after))
        return writers[-1]

    def metadata(client: tyrn_client.TYRNClient, port: str, timeout: float) -> Mapping[str, Mapping[str, str]]:
        info = client.get_device_info(timeout_seconds=timeout)
        return {"device": {"port": port, "id": "" if info is None else f"{info.id:X}"}}

    return lambda: Recorder(writer, metadata)


async def until(check: Callable[[], bool], what: str, timeout: float = 20.0) -> None:
    async def poll() -> None:
        while not check():
            await asyncio.sleep(0.02)

    try:
        await asyncio.wait_for(poll(), timeout)
    except asyncio.TimeoutError:
        raise AssertionError(f"never: {what}") from None


def with_recording(
    folder: Path, recorder: Callable[[], Recorder], scenario: Callable[[Recording, list[dict[str, Any]]], Awaitable[None]]
) -> None:
    """Runs scenario(recording, states) on an event loop, with a board thread on tyrn-sim."""
    with Simulator(profile="flight") as sim:
        board = BoardThread(lambda: tyrn_client.TYRNClient(sim.port), lambda rows: None, lambda status: None)

        async def run() -> None:
            async def on_board(job: Callable[[tyrn_client.TYRNClient], Any]) -> Any:
                return await asyncio.wrap_future(board.submit(job))

            states: list[dict[str, Any]] = []
            recording = Recording(board, on_board, states.append, folder, sim.port, 1.0, recorder)
            try:
                await scenario(recording, states)
            finally:
                await recording.stop()

        board.start()
        try:
            asyncio.run(run())
        finally:
            board.stop()


@needs_sim
def test_a_recording_writes_on_the_board_thread_into_the_folder_and_ends_complete(tmp_path):
    writers: list[FakeWriter] = []
    (tmp_path / "taken.mcap").write_bytes(b"kept")

    async def scenario(recording: Recording, states: list[dict[str, Any]]) -> None:
        assert not states[-1]["running"] and str(tmp_path) in states[-1]["status"]
        with pytest.raises(CommandRefused, match="exists already"):
            await recording.start({"name": "taken"})
        assert (tmp_path / "taken.mcap").read_bytes() == b"kept" and writers == []
        with pytest.raises(CommandRefused, match="No recording is running"):
            await recording.stop_command({})
        answer = await recording.start({"name": " flight 1 "})
        assert answer == {"file": str(tmp_path / "flight 1.mcap")}
        with pytest.raises(CommandRefused, match="already running"):
            await recording.start({"name": "other"})
        writer = writers[0]
        await until(lambda: writer.packets >= 50, "packets written")
        await until(lambda: "packets," in states[-1]["status"] and "MB" in states[-1]["status"], "size shown")
        assert states[-1]["running"]
        await recording.stop_command({})
        assert writer.closed and writer.stream.closed
        assert writer.threads == {"tyrn-board"}
        assert writer.metadata["device"]["port"] and writer.metadata["device"]["id"]
        done = states[-1]
        assert not done["running"] and not done["error"], done
        assert done["status"].startswith(f"Recorded {writer.packets:,} packets in ") and "flight 1.mcap" in done["status"]
        size = (tmp_path / "flight 1.mcap").stat().st_size
        assert size == 4 + writer.packets and f"({size / 1e6:.2f} MB)" in done["status"]

    with_recording(tmp_path, fake_recorder(writers), scenario)


@needs_sim
def test_a_write_that_fails_ends_the_recording_and_says_why(tmp_path):
    writers: list[FakeWriter] = []

    async def scenario(recording: Recording, states: list[dict[str, Any]]) -> None:
        await recording.start({"name": "full"})
        await until(lambda: not recording.running(), "the recording ends")
        assert states[-1]["error"] and "No space left on device" in states[-1]["status"]
        assert writers[0].closed and writers[0].stream.closed
        await recording.start({"name": "again"})  # the board and the dashboard go on
        await until(lambda: not recording.running(), "the second one ends too")

    with_recording(tmp_path, fake_recorder(writers, fail_after=10), scenario)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["again.mcap", "full.mcap"]


@pytest.mark.parametrize(
    "given, message",
    [
        (None, "Give the recording a file name"),
        ("  ", "Give the recording a file name"),
        (3, "Give the recording a file name"),
        ("../up", "plain file name"),
        ("a\\b", "plain file name"),
        (".hidden", "plain file name"),
        ("x" * 201, "plain file name"),
        ("nul\0", "plain file name"),
    ],
)
def test_names_outside_the_folder_or_hidden_are_refused(given, message):
    with pytest.raises(CommandRefused, match=message):
        file_name(given)


def test_names_get_the_recordings_suffix_once():
    assert file_name("flight") == "flight.mcap" and file_name("flight.mcap") == "flight.mcap"


def test_without_the_record_extra_the_page_is_told_what_to_install(monkeypatch):
    monkeypatch.setitem(sys.modules, "mcap.writer", None)
    with pytest.raises(CommandRefused, match=r"pip install (-e )?'.*\[record\]'"):
        command_line_recorder().writer(io.BytesIO())


@needs_sim
def test_the_command_lines_recorder_writes_an_mcap_file(tmp_path):
    pytest.importorskip("mcap", reason="the record extra is not installed")

    async def scenario(recording: Recording, states: list[dict[str, Any]]) -> None:
        await recording.start({"name": "real"})
        await until(lambda: re.search(r": [1-9][\d,]* packets,", states[-1]["status"]) is not None, "packets written")
        await recording.stop()
        assert not states[-1]["error"], states[-1]

    with_recording(tmp_path, command_line_recorder, scenario)
    data = (tmp_path / "real.mcap").read_bytes()
    assert data[:8] == data[-8:] == b"\x89MCAP0\r\n"  # a complete file: the magic at both ends
    assert read_recording(tmp_path / "real.mcap").metadata[schema.RECORDER]["recorder"] == "tyrn dashboard"
