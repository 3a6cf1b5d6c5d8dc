"""Recording from the dashboard, against tyrn-sim: the file's name and folder, the writer
on the board thread, a write that fails, and the command line's recorder when it is missing
or there.

Needs the dashboard extra; the tests skip without it.
"""

from __future__ import annotations

import asyncio
import errno
import io
import os
import re
import sys
import threading
from collections.abc import Awaitable, Callable, Mapping, Sequence
from concurrent.futures import Future
from pathlib import Path
from typing import Any, BinaryIO

import pytest

pytest.importorskip("aiohttp", reason="the dashboard extra is not installed")

import tyrn_client  # noqa: E402
from tyrn.dashboard.board import BoardThread, NotConnected  # noqa: E402
from tyrn.dashboard.recording import Recorder, Recording, command_line_recorder, file_name  # noqa: E402
from tyrn.dashboard.server import CommandRefused  # noqa: E402
from tyrn.recording import schema  # noqa: E402
from tyrn.recording.reader import read_recording  # noqa: E402
from tyrn.sim import Simulator  # noqa: E402

from conftest import events_of, needs_sim  # noqa: E402


class FakeWriter:
    """Counts what it is given, on which thread, and fails on demand."""

    def __init__(self, stream: BinaryIO, fail_after: int | None) -> None:
        self.stream = stream
        self.fail_after = fail_after
        self.packets = 0
        self.metadata: Mapping[str, Mapping[str, str]] = {}
        self.threads: set[str] = set()
        self.closed = False
        self.events: list[str] = []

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

    def event(self, text: str, host_time_ns: int, level: int) -> None:
        self.threads.add(threading.current_thread().name)
        self.events.append(text)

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
        # What happens to the board goes to the writer with the next packets, the rest at the end.
        recording.note("link lost")
        await until(lambda: writer.events == ["link lost"], "the event written")
        await until(lambda: "packets," in states[-1]["status"] and "MB" in states[-1]["status"], "size shown")
        assert states[-1]["running"]
        recording.note("the last one")
        await recording.stop_command({})
        assert writer.closed and writer.stream.closed and writer.events == ["link lost", "the last one"]
        recording.note("after the end")
        assert writer.events[-1] == "the last one"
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
        ("two\nlines", "printable"),
        ("carriage\rreturn", "printable"),
        ("del\x7f", "printable"),
        ("evil\u202egpj.mcap", "printable"),  # shows as "evilpacm.jpg"
        ("isolate\u2066", "printable"),
        ("lone\ud800", "printable"),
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


# -- one recording at a time, and every ending closes the file: a board that is a seam -------


class FakeBoard:
    """The board thread as the recording sees it: jobs wait at a gate the test opens, and
    the test hands the taps their packets, as the board thread would."""

    def __init__(self) -> None:
        self.gate = asyncio.Event()
        self.gate.set()
        self.connected = True
        self.fail_at_once = False  # the first batch reaches a new tap before its start resumes
        self.taps: dict[Callable[..., None], Callable[[Exception], None]] = {}

    async def on_board(self, job: Callable[[Any], Any]) -> Any:
        await self.gate.wait()
        if not self.connected:
            raise NotConnected("the board is not connected")
        return job(None)

    def add_tap(self, tap: Callable[..., None], failed: Callable[[Exception], None]) -> Future[None]:
        added = self._done(lambda: self.taps.__setitem__(tap, failed))
        if self.fail_at_once:
            self.feed(1)
        return added

    def remove_tap(self, tap: Callable[..., None]) -> Future[None]:
        return self._done(lambda: self.taps.pop(tap, None) and None)

    def _done(self, action: Callable[[], None]) -> Future[None]:
        future: Future[None] = Future()
        if self.connected:
            future.set_result(action())
        else:
            future.set_exception(NotConnected("the board is not connected"))
        return future

    def feed(self, count: int) -> None:
        for tap, failed in list(self.taps.items()):
            try:
                tap([PACKET] * count)
            except Exception as error:
                del self.taps[tap]
                failed(error)


PACKET = tyrn_client.TYRNDataPacket(1.5, 20, 101325, 0, 0, 1, 0, 0, 0, 10, 20, 30, 42, 3, 1, 0, 0, 0)
ENOSPC = OSError(errno.ENOSPC, os.strerror(errno.ENOSPC))


class FailingWriter(FakeWriter):
    """Fails at the step named, with a full disk."""

    def __init__(self, stream: BinaryIO, fail_at: str) -> None:
        super().__init__(stream, None)
        self.fail_at = fail_at

    def start(self, metadata: Mapping[str, Mapping[str, str]]) -> None:
        super().start(metadata)
        if self.fail_at == "start":
            raise ENOSPC

    def write(self, packets: Sequence[tyrn_client.TYRNDataPacket], host_time_ns: int) -> None:
        if self.fail_at == "write":
            raise ENOSPC
        super().write(packets, host_time_ns)

    def close(self) -> None:
        super().close()
        if self.fail_at == "close":
            raise ENOSPC


class FullDiskFile(io.BufferedWriter):
    """A file whose flush finds the disk full, as a buffered file's last flush at close can."""

    def flush(self) -> None:
        raise OSError(errno.ENOSPC, os.strerror(errno.ENOSPC))


def seam_recording(
    folder: Path, fail_at: str = "", open_file: Callable[[Path], BinaryIO] | None = None
) -> tuple[Recording, FakeBoard, list[dict[str, Any]], list[FakeWriter]]:
    board, states, writers = FakeBoard(), [], []

    def writer(stream: BinaryIO) -> FakeWriter:
        writers.append(FailingWriter(stream, fail_at))
        return writers[-1]

    recorder = Recorder(writer, lambda client, port, timeout: {"device": {"port": port}})
    extra = {} if open_file is None else {"open_file": open_file}
    recording = Recording(board, board.on_board, states.append, folder, "/dev/ttyX", 1.0, lambda: recorder, **extra)  # type: ignore[arg-type]
    return recording, board, states, writers


def test_one_recording_at_a_time_even_while_the_board_answers_slowly_and_stops_share_one_ending(tmp_path):
    async def scenario() -> None:
        recording, board, states, writers = seam_recording(tmp_path)
        board.gate.clear()  # the board is slow: every start waits in its first job
        starts = [asyncio.ensure_future(recording.start({"name": f"r{i}"})) for i in range(5)]
        await asyncio.sleep(0)
        board.gate.set()
        results = await asyncio.gather(*starts, return_exceptions=True)
        refused = [r for r in results if isinstance(r, CommandRefused)]
        assert len(refused) == 4 and all("starting already" in str(r) for r in refused), results
        assert sorted(p.name for p in tmp_path.iterdir()) == ["r0.mcap"] and len(writers) == 1
        with pytest.raises(CommandRefused, match="already running"):
            await recording.start({"name": "later"})
        board.feed(7)
        stops = await asyncio.gather(*(recording.stop_command({}) for _ in range(3)), return_exceptions=True)
        assert stops == [{}, {}, {}]
        assert writers[0].closed and writers[0].stream.closed and board.taps == {}
        assert not states[-1]["running"] and states[-1]["status"].startswith("Recorded 7 packets")
        with pytest.raises(CommandRefused, match="No recording is running"):
            await recording.stop_command({})

    asyncio.run(scenario())


@pytest.mark.parametrize(
    "fail_at, end, reason",
    [
        ("write", "packets", "No space left on device"),
        ("write", "the first batch", "No space left on device"),
        ("close", "stop", "No space left on device"),
        ("", "another board", "another board came to /dev/ttyX"),
        ("", "full at close", "No space left on device"),
    ],
)
def test_every_failure_ends_the_recording_with_the_file_closed_and_the_page_told(tmp_path, fail_at, end, reason):
    opened: list[BinaryIO] = []

    def open_file(path: Path) -> BinaryIO:
        opened.append(FullDiskFile(open(path, "xb", buffering=0)) if end == "full at close" else open(path, "xb"))
        return opened[-1]

    async def scenario() -> None:
        recording, board, states, writers = seam_recording(tmp_path, fail_at, open_file)
        board.fail_at_once = end == "the first batch"
        await recording.start({"name": "flight"})
        board.fail_at_once = False
        board.feed(3)
        if end in ("packets", "the first batch"):
            board.feed(3)  # the failed tap was removed: the ending runs on the loop
            await until(lambda: not recording.running(), "the recording ends")
        elif end == "another board":
            await recording.end("another board came to /dev/ttyX")
        else:
            await recording.stop_command({})
        assert not recording.running() and board.taps == {}
        assert states[-1]["error"] and reason in states[-1]["status"], states[-1]
        assert writers[0].closed and opened[0].closed
        assert "Recorded" in states[-1]["status"] and "flight.mcap" in states[-1]["status"]
        # The dashboard goes on: Stop says nothing runs, and the next start is taken.
        with pytest.raises(CommandRefused, match="No recording is running"):
            await recording.stop_command({})
        await recording.start({"name": "next"})
        await recording.stop()

    asyncio.run(scenario())
    assert sorted(p.name for p in tmp_path.iterdir()) == ["flight.mcap", "next.mcap"]


@pytest.mark.parametrize(
    "fail_at, board_state, message",
    [
        ("start", "connected", "could not start: No space left on device"),
        ("", "not connected", "could not start: the board is not connected"),
    ],
)
def test_a_start_that_fails_leaves_no_file(tmp_path, fail_at, board_state, message):
    async def scenario() -> None:
        recording, board, states, writers = seam_recording(tmp_path, fail_at)
        board.connected = board_state == "connected"
        with pytest.raises(CommandRefused, match=message):
            await recording.start({"name": "flight"})
        assert list(tmp_path.iterdir()) == [] and not recording.running()
        assert writers[0].stream.closed

    asyncio.run(scenario())


def test_a_file_that_cannot_be_created_is_refused_by_name(tmp_path):
    async def scenario() -> None:
        def full(path: Path) -> BinaryIO:
            raise OSError(errno.ENOSPC, os.strerror(errno.ENOSPC), str(path))

        recording, board, states, writers = seam_recording(tmp_path, open_file=full)
        with pytest.raises(CommandRefused, match=r"Cannot write .*flight\.mcap: No space left on device\."):
            await recording.start({"name": "flight"})
        assert writers == [] and not recording.running()

    asyncio.run(scenario())


class FillingDisk(io.RawIOBase):
    """A file on a disk with room for `room` bytes more."""

    def __init__(self, path: Path, room: int) -> None:
        self.file = open(path, "xb", buffering=0)
        self.room = room

    def writable(self) -> bool:
        return True

    def seekable(self) -> bool:
        return True

    def seek(self, offset: int, whence: int = os.SEEK_SET) -> int:
        return self.file.seek(offset, whence)

    def tell(self) -> int:
        return self.file.tell()

    def fileno(self) -> int:
        return self.file.fileno()

    def write(self, data: Any) -> int:
        if len(data) > self.room:
            raise OSError(errno.ENOSPC, os.strerror(errno.ENOSPC))
        self.room -= len(data)
        return self.file.write(data) or 0

    def close(self) -> None:
        self.file.close()
        super().close()


def test_the_command_lines_writer_on_a_disk_that_fills_ends_the_recording_and_the_next_one_starts(tmp_path):
    pytest.importorskip("mcap", reason="the record extra is not installed")
    opened: list[BinaryIO] = []

    def open_file(path: Path) -> BinaryIO:
        room = 3_000 if not opened else 10**9  # the header fits, the first chunk does not
        opened.append(io.BufferedWriter(FillingDisk(path, room), buffer_size=4096))
        return opened[-1]

    async def scenario() -> None:
        board, states = FakeBoard(), []
        recorder = Recorder(command_line_recorder().writer, lambda client, port, timeout: {})
        recording = Recording(
            board, board.on_board, states.append, tmp_path, "/dev/ttyX", 1.0, lambda: recorder, open_file=open_file  # type: ignore[arg-type]
        )
        await recording.start({"name": "full"})
        for _ in range(10_000):
            board.feed(100)
            await asyncio.sleep(0)
            if not recording.running():
                break
        assert not recording.running() and states[-1]["error"], states[-1]
        assert "No space left on device" in states[-1]["status"] and opened[0].closed
        await recording.start({"name": "roomy"})
        board.feed(10)
        await recording.stop()
        assert not states[-1]["error"], states[-1]

    asyncio.run(scenario())
    data = (tmp_path / "roomy.mcap").read_bytes()
    assert data[:8] == data[-8:] == b"\x89MCAP0\r\n"
    assert read_recording(tmp_path / "roomy.mcap").packets == 10


def test_a_calibration_applied_while_recording_is_in_the_files_events_with_its_offsets(tmp_path):
    pytest.importorskip("mcap", reason="the record extra (mcap) is not installed")
    from tyrn.recording.writer import RecordingWriter
    from test_dashboard_calibration import run_calibration

    board = FakeBoard()
    recorder = Recorder(
        lambda stream: RecordingWriter(stream, library="test", sync=False), lambda client, port, timeout: {}
    )
    recording = Recording(board, board.on_board, lambda state: None, tmp_path, "/dev/ttyX", 1.0, lambda: recorder)  # type: ignore[arg-type]

    async def scenario() -> list[str]:
        await run_calibration({}, note=recording.note)  # before the recording: noted nowhere
        await recording.start({"name": "r"})
        board.feed(3)
        state, _, _ = await run_calibration({}, note=recording.note)
        board.feed(3)  # the events go to the file with the next packets
        await recording.stop()
        return state["lines"]

    lines = asyncio.run(scenario())
    held = lines[lines.index("The board accepted the calibration and now holds (read back):") + 1]
    assert held.startswith("  b = [")
    assert events_of((tmp_path / "r.mcap").read_bytes())[1:] == [
        (2, "calibration reset: magnetometer to neutral while readings are collected"),
        (2, f"calibration applied: magnetometer {held.strip()}"),
    ]
