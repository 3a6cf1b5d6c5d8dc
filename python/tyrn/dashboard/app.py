"""The running dashboard: the board thread, the hub, the web server and the commands, wired.

Threads: the board thread owns the client (see `board`); everything else runs on the event
loop. The board thread posts its rows to the hub's inbox, and its other reports reach the
loop through call_soon_threadsafe; the loop asks the board for anything through
`BoardThread.submit`, awaited as a future.

The board shown is the one first opened: when the link comes back, what answers at the port
must have the same device id, or it is refused and named (see `identity`). The link's
changes are told on the log, one line each, as well as on the page.
"""

from __future__ import annotations

import asyncio
import sys
import time
from collections.abc import Callable, Mapping
from concurrent.futures import Future
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any, TypeVar

import tyrn_client
from aiohttp import web

from ..boards import device_id, protocol_name
from ..hosts import shown_host
from .board import BoardThread, LinkStatus
from .calibration import Calibration
from ..recording.standard import Level
from .exhaustion import ExhaustionReports
from .hub import Hub
from .identity import SameBoard, node_of
from .recording import Recorder, Recording, command_line_recorder
from .security import Guard
from .server import Command, CommandRefused, app_runner, build_app

T = TypeVar("T")


@dataclass(frozen=True)
class Settings:
    host: str = "127.0.0.1"
    http_port: int = 8050
    timeout: float = 1.0  # of each request to the board; see board for why it is short
    folder: Path = field(default_factory=Path.cwd)  # where recordings go
    allowed_origins: tuple[str, ...] = ()  # pages elsewhere that may use the dashboard
    # How long a connection may take to send a request's headers, and may stay idle after one.
    header_seconds: float = 10.0
    flight_events: bool = True  # find the flight's events live


def url_of(host: str, port: int) -> str:
    return f"http://{shown_host(host)}:{port}/"


def describe_device(
    port: str, info: tyrn_client.DeviceInfo | None, config: tyrn_client.DeviceConfig | None, timeout: float
) -> dict[str, Any]:
    """The device panel's contents, saying which answer did not come."""
    missing = [what for what, answer in (("information", info), ("configuration", config)) if answer is None]
    return {
        "port": port,
        "id": None if info is None else device_id(info.id),
        "firmware": None if info is None else info.firmware_version,
        "name": None if config is None else config.name,
        "frequency": None if config is None else config.frequency,
        "protocol": None if config is None else protocol_name(config.protocol),
        "error": (
            f"The board did not send its {' or '.join(missing)} within {timeout:g} s." if missing else None
        ),
    }


def log_line(text: str) -> None:
    print(f"tyrn: {text}", file=sys.stderr, flush=True)


class ListenError(OSError):
    """The web server cannot listen on the address asked for."""


class Dashboard:
    """One run of `tyrn dashboard`: call `serve()` on an event loop."""

    def __init__(
        self,
        open_client: Callable[[], tyrn_client.TYRNClient],
        port_label: str,
        settings: Settings,
        clock: Callable[[], float] = time.monotonic,
        recorder: Callable[[], Recorder] = command_line_recorder,
        log: Callable[[str], None] = log_line,
    ) -> None:
        self.settings = settings
        self.port_label = port_label
        self.log = log
        self.hub = Hub(clock, settings.flight_events)
        self.guard = Guard(settings.host, allowed_origins=settings.allowed_origins)
        self.same_board = SameBoard(port_label)
        self.board = BoardThread(
            open_client, self.hub.post, self._status_changed, self._identify, lambda: node_of(port_label)
        )
        self.calibration = Calibration(
            self.board,
            self.on_board,
            lambda state: self.hub.set_state(calibration=state),
            settings.timeout,
            note=lambda text, level: self.recording.note(text, level),
        )
        self.recording = Recording(
            self.board,
            self.on_board,
            lambda state: self.hub.set_state(recording=state),
            settings.folder,
            port_label,
            settings.timeout,
            recorder,
        )
        self.commands: dict[str, Command] = {
            "identify": self._command_identify,
            "calibrate": self.calibration.start,
            "calibrate-cancel": self.calibration.cancel,
            "record-start": self.recording.start,
            "record-stop": self.recording.stop_command,
        }
        self._loop: asyncio.AbstractEventLoop | None = None
        self._shown = LinkStatus(False)  # the link as the log last told it
        self._ever_connected = False
        self._endings: set[asyncio.Task[None]] = set()
        self.url = ""
        self.hub.set_state(link={"port": port_label, "connected": False, "error": None}, device=None)

    # -- the board thread's reports, passed on to the loop -------------------------------

    def _post(self, callback: Callable[[T], None], value: T) -> None:
        loop = self._loop
        if loop is None:
            return
        try:
            loop.call_soon_threadsafe(callback, value)
        except RuntimeError:
            pass  # the loop has closed: the dashboard is ending

    def _status_changed(self, status: LinkStatus) -> None:
        self._post(self._show_status, status)

    def _identify(self, client: tyrn_client.TYRNClient) -> None:
        """On the board thread, first thing on every newly opened client."""
        timeout = self.settings.timeout
        info = client.get_device_info(timeout_seconds=timeout)
        self.same_board.check(info)
        config = client.get_device_config(timeout_seconds=timeout)
        self._post(self._show_device, describe_device(self.port_label, info, config, timeout))

    # -- on the loop ---------------------------------------------------------------------

    def _show_status(self, status: LinkStatus) -> None:
        self.hub.set_state(link={"port": self.port_label, "connected": status.connected, "error": status.error})
        shown, self._shown = self._shown, status
        if status.connected and not shown.connected:
            if self._ever_connected:
                self.log(f"the board at {self.port_label} is back")
                self.recording.note(f"link regained: the board at {self.port_label} is back")
            self._ever_connected = True
        elif not status.connected and shown.connected:
            self.log(f"the board at {self.port_label} went away ({status.error}); waiting for it to come back")
            self.recording.note(f"link lost: the board at {self.port_label} went away ({status.error})", Level.ERROR)
        elif status.refused and status.error != shown.error:
            self.log(f"{status.error}")  # open failures while waiting are not news; a refusal is
        if status.another_board and self.recording.running():
            # The file's metadata names the board shown: another board's packets must not follow.
            ending = asyncio.ensure_future(self.recording.end(f"another board came to {self.port_label}"))
            self._endings.add(ending)
            ending.add_done_callback(self._endings.discard)

    def _show_device(self, device: dict[str, Any]) -> None:
        self.hub.health.frequency = device["frequency"]
        self.hub.set_state(device=device)

    async def on_board(self, job: Callable[[tyrn_client.TYRNClient], T]) -> T:
        """Runs job(client) on the board thread and waits for it without blocking the loop."""
        future: Future[T] = self.board.submit(job)
        return await asyncio.wrap_future(future)

    async def _command_identify(self, body: Mapping[str, Any]) -> Mapping[str, Any]:
        try:
            await self.on_board(self._identify)
        except OSError as error:
            raise CommandRefused(str(error)) from None
        return {}

    # -- the whole run -------------------------------------------------------------------

    async def serve(self, stop: asyncio.Event, on_ready: Callable[[str], None]) -> None:
        """Opens the board, starts the server, calls on_ready(url), and runs until stop is set.

        Raises OSError when the board's port cannot be opened or the address is taken.
        """
        self._loop = asyncio.get_running_loop()
        self._loop.set_exception_handler(ExhaustionReports(self.log))
        # Waits on the loop for the port to open: nothing else runs yet that could stall.
        self.board.start()
        runner: web.AppRunner | None = None
        ticker: asyncio.Task[None] | None = None
        try:
            app = build_app(self.hub, self.guard, self.commands)
            runner = app_runner(app, self.settings.header_seconds)
            await runner.setup()
            site = web.TCPSite(runner, self.settings.host, self.settings.http_port)
            try:
                await site.start()
            except OSError as error:
                where = f"{self.settings.host}:{self.settings.http_port}"
                raise ListenError(f"cannot serve the page on {where}: {error.strerror or error}") from None
            self.guard.port = _bound_port(runner)
            self.url = url_of(self.settings.host, self.guard.port)
            ticker = asyncio.create_task(self.hub.run())
            on_ready(self.url)
            await stop.wait()
        finally:
            # A calibration under way puts the kept calibration back while the board is there.
            await self.calibration.stop()
            await self.recording.stop()  # its file ends complete
            if ticker is not None:
                ticker.cancel()
            if runner is not None:
                await runner.cleanup()
            self.board.stop()


def _bound_port(runner: web.AppRunner) -> int:
    for address in runner.addresses:
        return int(address[1])
    raise OSError("the web server is not listening")
