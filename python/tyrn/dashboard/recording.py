"""Recording from the page: the MCAP recording of `tyrn record`, into the dashboard's folder.

The page names a file; it goes into the folder the dashboard was started in, never
elsewhere, and never over an existing file. The writer lives on the board thread: its start
(with the board's identity as metadata) and its end run there as jobs, and every batch of
packets reaches it through a tap, stamped with the host's clock when it was fetched. The
event loop only shows the file's size and the packets written.

One recording at a time: a start while one starts or runs is refused, a stop while one
stops waits for that stop, and every way a recording can end (the page's Stop, a failed
write, a full disk, another board at the port, the end of the dashboard) goes through one
ending that closes the file and tells the page why. A start that fails leaves no file.
"""

from __future__ import annotations

import asyncio
import collections
import datetime
import functools
import os
import time
from collections.abc import Awaitable, Callable, Mapping, Sequence
from dataclasses import dataclass
from pathlib import Path
from typing import Any, BinaryIO, Protocol, TypeVar

import tyrn_client

from ..extras import MissingExtra
from ..recording.metadata import device_metadata
from ..recording.standard import Level
from ..recording.writer import RecordingWriter
from .board import BoardThread, NotConnected
from .server import CommandRefused, sentence

T = TypeVar("T")
OnBoard = Callable[[Callable[[tyrn_client.TYRNClient], T]], Awaitable[T]]

STATUS_SECONDS = 0.5
MAX_NAME = 200
SUFFIX = ".mcap"
LIBRARY = f"tyrn dashboard {tyrn_client.__version__}"


class Writer(Protocol):
    """What the dashboard needs of the command line's recording writer."""

    packets: int

    def start(self, metadata: Mapping[str, Mapping[str, str]]) -> None: ...
    def write(self, packets: Sequence[tyrn_client.TYRNDataPacket], host_time_ns: int) -> None: ...
    def event(self, text: str, host_time_ns: int, level: Level) -> None: ...
    def close(self) -> None: ...


# What happened to the board while recording, noted on the loop: (text, when, level).
Events = collections.deque[tuple[str, int, Level]]


def write_events(writer: Writer, events: Events) -> None:
    """On the board thread: the events noted since the last call go to the writer."""
    while events:
        writer.event(*events.popleft())


@dataclass(frozen=True)
class Recorder:
    """The command line's recording: a writer on a stream, and the metadata of a board."""

    writer: Callable[[BinaryIO], Writer]
    metadata: Callable[[tyrn_client.TYRNClient, str, float], Mapping[str, Mapping[str, str]]]


def command_line_recorder() -> Recorder:
    """`tyrn record`'s writer, and its metadata naming the dashboard as the recorder."""

    def writer(stream: BinaryIO) -> Writer:
        try:
            return RecordingWriter(stream, library=LIBRARY)
        except MissingExtra as error:  # names the extra to install
            raise CommandRefused(sentence(str(error))) from None

    return Recorder(writer, functools.partial(device_metadata, recorder="tyrn dashboard"))


def suggested_name(now: datetime.datetime | None = None) -> str:
    stamp = (now or datetime.datetime.now()).strftime("%Y%m%d-%H%M%S")
    return f"tyrn-{stamp}{SUFFIX}"


def file_name(given: object) -> str:
    """The page's name for the file, checked to name a file in the folder itself.

    Only printable characters: a newline, a control or a direction override in a name would
    make every later listing of the folder lie about it.
    """
    if not isinstance(given, str) or not given.strip():
        raise CommandRefused("Give the recording a file name.")
    name = given.strip()
    if len(name) > MAX_NAME or "/" in name or "\\" in name or not name.isprintable() or name.startswith("."):
        raise CommandRefused(
            f"A recording's name is a plain file name of at most {MAX_NAME} printable characters "
            "(no control or direction characters), not starting with a dot; it goes into the "
            "dashboard's folder."
        )
    return name if name.endswith(SUFFIX) else name + SUFFIX


def reason_of(error: BaseException) -> str:
    """An error as the page shows it: the system's words for a failed system call."""
    if isinstance(error, OSError) and error.strerror:
        return error.strerror
    return str(error) or type(error).__name__


def open_new(path: Path) -> BinaryIO:
    return open(path, "xb")


def megabytes(size: int) -> str:
    return f"{size / 1e6:.2f} MB"


@dataclass
class _Active:
    """A recording that runs: what its ending must close."""

    stream: BinaryIO
    writer: Writer
    tap: Callable[[list[tyrn_client.TYRNDataPacket]], None]
    path: Path
    started: float
    # What happened to the board, for the writer on the board thread.
    events: Events


class Recording:
    """At most one recording at a time; its state goes to `publish`.

    open_file: creates the new file (refusing an existing one); a seam for tests.
    """

    def __init__(
        self,
        board: BoardThread,
        on_board: OnBoard[Any],
        publish: Callable[[dict[str, Any]], None],
        folder: Path,
        port: str,
        timeout: float,
        recorder: Callable[[], Recorder] = command_line_recorder,
        clock: Callable[[], float] = time.monotonic,
        open_file: Callable[[Path], BinaryIO] = open_new,
    ) -> None:
        self._board = board
        self._on_board = on_board
        self._publish = publish
        self._folder = folder
        self._port = port
        self._timeout = timeout
        self._recorder = recorder
        self._clock = clock
        self._open_file = open_file
        self._active: _Active | None = None
        self._starting: asyncio.Future[None] | None = None  # settles when a start has
        self._ending: asyncio.Task[None] | None = None
        # A tap can fail before its start has resumed on the loop: kept for the start to end it.
        self._early_failure: tuple[Callable[[list[tyrn_client.TYRNDataPacket]], None], Exception] | None = None
        self._watch: asyncio.Task[None] | None = None
        self._show(f"Not recording. Files go to {folder}.")

    def running(self) -> bool:
        return self._active is not None

    def note(self, text: str, level: Level = Level.INFO) -> None:
        """Puts what happened to the board into the running recording's events (with its
        next packets, or at its end); nothing when none runs."""
        if self._active is not None:
            self._active.events.append((text, time.time_ns(), level))

    def _show(self, status: str, error: bool = False) -> None:
        self._publish({"running": self.running(), "status": status, "error": error, "suggested": suggested_name()})

    # -- the page's commands --------------------------------------------------------------

    async def start(self, body: Mapping[str, Any]) -> Mapping[str, Any]:
        if self._starting is not None:
            raise CommandRefused("A recording is starting already.")
        if self._active is not None:
            raise CommandRefused("A recording is already running.")
        name = file_name(body.get("name"))
        recorder = self._recorder()
        # Claimed before the first wait, so a second start in the meantime is refused.
        starting = self._starting = asyncio.get_running_loop().create_future()
        try:
            active = self._active = await self._begin(self._folder / name, recorder)
        finally:
            self._starting = None
            starting.set_result(None)
        self._watch = asyncio.create_task(self._watch_size(active))
        self._show(f"Recording to {name}.")
        early, self._early_failure = self._early_failure, None
        if early is not None and early[0] is active.tap:
            self._tap_failed(*early)
        return {"file": str(active.path)}

    async def stop_command(self, body: Mapping[str, Any]) -> Mapping[str, Any]:
        if self._starting is not None:
            raise CommandRefused("The recording is still starting; stop it in a moment.")
        if self._active is None:
            raise CommandRefused("No recording is running.")
        await self.stop()
        return {}

    async def stop(self) -> None:
        """Ends a running recording with a complete file (also when the dashboard ends);
        a stop while another is under way waits for that one."""
        if self._starting is not None:
            await asyncio.shield(self._starting)
        await self.end(None)

    async def end(self, reason: str | None) -> None:
        """Ends the recording, if one runs, saying why when reason is given."""
        active = self._active
        if active is None:
            return
        if self._ending is None:
            self._ending = asyncio.create_task(self._finish(active, reason))
        await asyncio.shield(self._ending)

    # -- on the loop -----------------------------------------------------------------------

    async def _begin(self, path: Path, recorder: Recorder) -> _Active:
        """Opens the file and starts the writer and its tap; on any failure, no file is left."""
        try:
            stream = self._open_file(path)
        except FileExistsError:
            raise CommandRefused(f"{path.name} exists already in {self._folder}; choose another name.") from None
        except OSError as error:
            raise CommandRefused(f"Cannot write {path}: {reason_of(error)}.") from None
        loop = asyncio.get_running_loop()
        try:
            writer = recorder.writer(stream)
            events: Events = collections.deque()

            def tap(packets: list[tyrn_client.TYRNDataPacket]) -> None:  # on the board thread
                write_events(writer, events)
                writer.write(packets, time.time_ns())

            def failed(error: Exception) -> None:  # on the board thread
                loop.call_soon_threadsafe(self._tap_failed, tap, error)

            port, timeout = self._port, self._timeout
            await self._on_board(lambda client: writer.start(recorder.metadata(client, port, timeout)))
            await asyncio.wrap_future(self._board.add_tap(tap, failed))
        except BaseException as error:
            _close_quietly(stream)
            path.unlink(missing_ok=True)
            if isinstance(error, CommandRefused) or not isinstance(error, Exception):
                raise
            reason = "the board is not connected" if isinstance(error, NotConnected) else reason_of(error)
            raise CommandRefused(f"The recording could not start: {reason}.") from None
        return _Active(stream, writer, tap, path, self._clock(), events)

    def _tap_failed(self, tap: Callable[[list[tyrn_client.TYRNDataPacket]], None], error: Exception) -> None:
        if self._starting is not None:
            self._early_failure = (tap, error)
            return
        active = self._active
        if active is not None and active.tap is tap and self._ending is None:
            # The board thread removed the failed tap already.
            self._ending = asyncio.ensure_future(self._finish(active, reason_of(error), tap_removed=True))

    async def _finish(self, active: _Active, reason: str | None, tap_removed: bool = False) -> None:
        problem = reason
        try:
            if self._watch is not None:
                self._watch.cancel()
            if not tap_removed:
                try:
                    await asyncio.wrap_future(self._board.remove_tap(active.tap))
                except OSError:
                    pass  # no board thread, no tap to remove

            def close() -> None:
                write_events(active.writer, active.events)  # those noted since the last packets
                active.writer.close()

            try:
                # On the board thread, where the writer lived; off it only if the board has gone.
                await self._on_board(lambda client: close())
            except NotConnected:
                try:
                    close()
                except Exception as closing:
                    problem = problem or reason_of(closing)
            except Exception as closing:
                problem = problem or reason_of(closing)
            closing_error = _close_quietly(active.stream)
            if closing_error is not None:
                problem = problem or reason_of(closing_error)
        finally:
            self._active = None
            self._ending = None
            self._watch = None
        seconds = self._clock() - active.started
        try:
            size = f" ({megabytes(active.path.stat().st_size)})"
        except OSError:
            size = ""  # the file was moved away meanwhile
        done = f"{active.writer.packets:,} packets in {seconds:.1f} s to {active.path.name}{size}"
        if problem is None:
            self._show(f"Recorded {done}.")
        else:
            self._show(f"The recording stopped: {problem}. Recorded {done}.", error=True)

    async def _watch_size(self, active: _Active) -> None:
        while self._active is active and self._ending is None:
            try:
                size = megabytes(os.fstat(active.stream.fileno()).st_size)
            except (OSError, ValueError):
                size = "size unknown"
            seconds = self._clock() - active.started
            self._show(f"Recording to {active.path.name}: {active.writer.packets:,} packets, {size}, {seconds:.0f} s.")
            await asyncio.sleep(STATUS_SECONDS)


def _close_quietly(stream: BinaryIO) -> OSError | None:
    """Closes the stream even when its last flush fails (a full disk); returns that failure."""
    try:
        stream.close()
    except OSError as error:
        try:
            stream.close()  # the buffer is dropped on the second try: the descriptor closes
        except OSError:
            pass
        return error
    return None
