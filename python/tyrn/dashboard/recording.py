"""Recording from the page: the MCAP recording of `tyrn record`, into the dashboard's folder.

The page names a file; it goes into the folder the dashboard was started in, never
elsewhere, and never over an existing file. The writer lives on the board thread: its start
(with the board's identity as metadata) and its end run there as jobs, and every batch of
packets reaches it through a tap, stamped with the host's clock when it was fetched. The
event loop only shows the file's size and the packets written. A write that fails (a full
disk) ends the recording with the file closed and says so; the board's link goes on.
"""

from __future__ import annotations

import asyncio
import datetime
import functools
import os
import time
from collections.abc import Awaitable, Callable, Mapping, Sequence
from dataclasses import dataclass
from pathlib import Path
from typing import Any, BinaryIO, Protocol, TypeVar

import tyrn_client

from ..cli.record import device_metadata
from ..extras import MissingExtra
from ..recording.writer import RecordingWriter
from .board import BoardThread, NotConnected
from .server import CommandRefused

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
    def close(self) -> None: ...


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
            raise CommandRefused(_sentence(str(error))) from None

    return Recorder(writer, functools.partial(device_metadata, recorder="tyrn dashboard"))


def _sentence(text: str) -> str:
    return text[:1].upper() + text[1:] + ("" if text.endswith(".") else ".")


def suggested_name(now: datetime.datetime | None = None) -> str:
    stamp = (now or datetime.datetime.now()).strftime("%Y%m%d-%H%M%S")
    return f"tyrn-{stamp}{SUFFIX}"


def file_name(given: object) -> str:
    """The page's name for the file, checked to name a file in the folder itself."""
    if not isinstance(given, str) or not given.strip():
        raise CommandRefused("Give the recording a file name.")
    name = given.strip()
    if len(name) > MAX_NAME or "/" in name or "\\" in name or "\0" in name or name.startswith("."):
        raise CommandRefused(
            f"A recording's name is a plain file name of at most {MAX_NAME} characters, "
            "not starting with a dot; it goes into the dashboard's folder."
        )
    return name if name.endswith(SUFFIX) else name + SUFFIX


def megabytes(size: int) -> str:
    return f"{size / 1e6:.2f} MB"


class Recording:
    """At most one recording at a time; its state goes to `publish`."""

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
    ) -> None:
        self._board = board
        self._on_board = on_board
        self._publish = publish
        self._folder = folder
        self._port = port
        self._timeout = timeout
        self._recorder = recorder
        self._clock = clock
        self._stream: BinaryIO | None = None
        self._writer: Writer | None = None
        self._tap: Callable[[list[tyrn_client.TYRNDataPacket]], None] | None = None
        self._path: Path | None = None
        self._started = 0.0
        self._watch: asyncio.Task[None] | None = None
        self._show(f"Not recording. Files go to {folder}.")

    def running(self) -> bool:
        return self._tap is not None

    def _show(self, status: str, error: bool = False) -> None:
        self._publish({"running": self.running(), "status": status, "error": error, "suggested": suggested_name()})

    # -- the page's commands --------------------------------------------------------------

    async def start(self, body: Mapping[str, Any]) -> Mapping[str, Any]:
        if self.running():
            raise CommandRefused("A recording is already running.")
        name = file_name(body.get("name"))
        recorder = self._recorder()
        path = self._folder / name
        try:
            stream = open(path, "xb")
        except FileExistsError:
            raise CommandRefused(f"{name} exists already in {self._folder}; choose another name.") from None
        except OSError as error:
            raise CommandRefused(f"Cannot write {path}: {error.strerror or error}.") from None
        loop = asyncio.get_running_loop()
        try:
            writer = recorder.writer(stream)

            def tap(packets: list[tyrn_client.TYRNDataPacket]) -> None:  # on the board thread
                writer.write(packets, time.time_ns())

            def failed(error: Exception) -> None:  # on the board thread
                loop.call_soon_threadsafe(lambda: asyncio.ensure_future(self._failed(error)))

            port, timeout = self._port, self._timeout
            await self._on_board(lambda client: writer.start(recorder.metadata(client, port, timeout)))
            await asyncio.wrap_future(self._board.add_tap(tap, failed))
        except Exception as error:
            stream.close()
            path.unlink(missing_ok=True)
            if isinstance(error, CommandRefused):
                raise
            reason = "the board is not connected" if isinstance(error, NotConnected) else str(error)
            raise CommandRefused(f"The recording could not start: {reason}.") from None
        self._stream, self._writer, self._tap, self._path = stream, writer, tap, path
        self._started = self._clock()
        self._watch = asyncio.create_task(self._watch_size())
        self._show(f"Recording to {name}.")
        return {"file": str(path)}

    async def stop_command(self, body: Mapping[str, Any]) -> Mapping[str, Any]:
        if not self.running():
            raise CommandRefused("No recording is running.")
        await self.stop()
        return {}

    async def stop(self) -> None:
        """Ends a running recording with a complete file (also when the dashboard ends)."""
        tap = self._tap
        if tap is None:
            return
        try:
            await asyncio.wrap_future(self._board.remove_tap(tap))
        except NotConnected:
            pass  # no board thread, no tap to remove
        await self._finish(None)

    # -- on the loop -----------------------------------------------------------------------

    async def _failed(self, error: Exception) -> None:
        if self._tap is not None:  # the board thread removed the failed tap already
            await self._finish(error)

    async def _finish(self, error: Exception | None) -> None:
        writer, stream, path = self._writer, self._stream, self._path
        self._tap = self._writer = self._stream = self._path = None
        if self._watch is not None:
            self._watch.cancel()
        assert writer is not None and stream is not None and path is not None
        problem = None if error is None else str(error)
        try:
            # On the board thread, where the writer lived; off it only if the board has gone.
            await self._on_board(lambda client: writer.close())
        except NotConnected:
            try:
                writer.close()
            except Exception as closing:
                problem = problem or str(closing)
        except Exception as closing:
            problem = problem or str(closing)
        finally:
            stream.close()
        seconds = self._clock() - self._started
        try:
            size = f" ({megabytes(path.stat().st_size)})"
        except OSError:
            size = ""  # the file was moved away meanwhile
        done = f"{writer.packets:,} packets in {seconds:.1f} s to {path.name}{size}"
        if problem is None:
            self._show(f"Recorded {done}.")
        else:
            self._show(f"The recording stopped: {problem}. Recorded {done}.", error=True)

    async def _watch_size(self) -> None:
        while self._stream is not None and self._writer is not None and self._path is not None:
            size = os.fstat(self._stream.fileno()).st_size
            seconds = self._clock() - self._started
            self._show(
                f"Recording to {self._path.name}: {self._writer.packets:,} packets, "
                f"{megabytes(size)}, {seconds:.0f} s."
            )
            await asyncio.sleep(STATUS_SECONDS)
