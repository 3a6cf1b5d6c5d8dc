"""The dashboard's web server: the page, its assets, the telemetry WebSocket, the commands.

Routes:
    GET  /                     the page, carrying this run's command token
    GET  /assets/NAME          the page's script and style, and the chart libraries that
                               Python packages ship (see `LIBRARY_FILES`)
    GET  /ws                   telemetry: a hello, then one frame per display frame
    POST /api/COMMAND          a command with a JSON body; needs the token (see security)

Nothing is fetched from elsewhere: the page works on a laptop without a network.

At most `MAX_PAGES` pages are connected at once; the next one is answered 503 until one
closes. A page that stops reading is dropped (see `pages`), with what its connection held.
"""

from __future__ import annotations

import asyncio
import contextlib
import json
from collections.abc import Awaitable, Callable, Mapping
from importlib import util
from pathlib import Path
from typing import Any

from aiohttp import WSCloseCode, WSMsgType, web
from aiohttp.typedefs import Handler, Middleware

from .hub import Hub
from .pages import STALL_SECONDS, Page
from .security import TOKEN_HEADER, Guard

ASSETS = Path(__file__).with_name("assets")
# The page's scripts (ES modules, which browsers run only when served as JavaScript) and style.
_ASSET_TYPES = {".js": "text/javascript", ".css": "text/css"}
PAGE_ASSETS = {path.name: _ASSET_TYPES[path.suffix] for path in ASSETS.iterdir() if path.suffix in _ASSET_TYPES}
TOKEN_PLACEHOLDER = "{{TOKEN}}"
# Nothing may come from elsewhere, and no script or style from within the page itself.
CONTENT_POLICY = (
    "default-src 'self'; script-src 'self'; style-src 'self'; "
    "img-src 'self' data: blob:; connect-src 'self'; frame-ancestors 'none'; base-uri 'none'; "
    "form-action 'none'"
)
MAX_COMMAND_BYTES = 16 * 1024
MAX_PAGES = 32
CLOSE_SECONDS = 1.0  # how long a closing WebSocket waits for the page's answer


class CommandRefused(Exception):
    """A command that cannot run now; its text goes back to the page (status 409)."""


def sentence(text: str) -> str:
    """A message of the library or of a flow, written as a sentence for the page."""
    text = text.strip()
    return text[:1].upper() + text[1:] + ("" if text.endswith(".") else ".")


Command = Callable[[Mapping[str, Any]], Awaitable[Mapping[str, Any]]]


# The page's libraries, as Python packages ship them: name served -> (package, path in it,
# content type). uPlot draws the time plots.
LIBRARY_FILES = {
    "uPlot.iife.js": ("uplot", "static/uPlot.iife.js", "text/javascript"),
    "uPlot.min.css": ("uplot", "static/uPlot.min.css", "text/css"),
}


def library_files() -> dict[str, tuple[Path, str]]:
    """Where the installed packages keep the page's libraries: name -> (path, content type).

    Raises ImportError when a package, or its file, is missing. The packages are only
    located, not imported: the page needs their files, not their Python code.
    """
    found: dict[str, tuple[Path, str]] = {}
    for name, (package, inside, content_type) in LIBRARY_FILES.items():
        module = util.find_spec(package)
        folders = list(module.submodule_search_locations or []) if module is not None else []
        paths = [Path(folder) / inside for folder in folders if (Path(folder) / inside).is_file()]
        if not paths:
            raise ImportError(f"no installed {package} package ships {inside}")
        found[name] = (paths[0], content_type)
    return found


def build_app(
    hub: Hub,
    guard: Guard,
    commands: Mapping[str, Command],
    max_pages: int = MAX_PAGES,
    stall_seconds: float = STALL_SECONDS,
) -> web.Application:
    page = PageRoutes(guard.token, library_files())
    sockets = TelemetrySockets(hub, guard, max_pages, stall_seconds)
    api = CommandRoutes(guard, commands)
    app = web.Application(middlewares=[_host_check(guard)], client_max_size=MAX_COMMAND_BYTES)
    app.on_shutdown.append(sockets.close_all)
    app.router.add_get("/", page.index)
    app.router.add_get("/assets/{name}", page.asset)
    app.router.add_get("/ws", sockets.serve)
    app.router.add_post("/api/{name}", api.run)
    return app


def _host_check(guard: Guard) -> Middleware:
    """Answers only requests made to the dashboard's own address, and marks every answer."""

    @web.middleware
    async def check_host(request: web.Request, handler: Handler) -> web.StreamResponse:
        if not guard.host_allowed(request.headers.get("Host"), _local_address(request)):
            return web.Response(status=403, text="This dashboard answers only at its own address.\n")
        response = await handler(request)
        response.headers.setdefault("X-Content-Type-Options", "nosniff")
        response.headers.setdefault("Referrer-Policy", "no-referrer")
        return response

    return check_host


class PageRoutes:
    """The page, carrying this run's token, and its assets."""

    def __init__(self, token: str, libraries: Mapping[str, tuple[Path, str]]) -> None:
        self.html = (ASSETS / "index.html").read_text().replace(TOKEN_PLACEHOLDER, token)
        self.libraries = libraries

    async def index(self, request: web.Request) -> web.Response:
        return web.Response(
            text=self.html,
            content_type="text/html",
            headers={"Content-Security-Policy": CONTENT_POLICY, "Cache-Control": "no-store"},
        )

    async def asset(self, request: web.Request) -> web.StreamResponse:
        name = request.match_info["name"]
        if name in self.libraries:
            path, content_type = self.libraries[name]
            return web.FileResponse(path, headers={"Content-Type": content_type, "Cache-Control": "max-age=86400"})
        if name not in PAGE_ASSETS:
            raise web.HTTPNotFound()
        return web.FileResponse(
            ASSETS / name, headers={"Content-Type": PAGE_ASSETS[name], "Cache-Control": "no-cache"}
        )


class TelemetrySockets:
    """The pages' telemetry WebSockets: at most max_pages at once, each fed by its own `Page`."""

    def __init__(self, hub: Hub, guard: Guard, max_pages: int, stall_seconds: float) -> None:
        self.hub = hub
        self.guard = guard
        self.max_pages = max_pages
        self.stall_seconds = stall_seconds
        self.open: set[web.WebSocketResponse] = set()

    async def serve(self, request: web.Request) -> web.StreamResponse:
        if not self.guard.origin_allowed(request.headers.get("Origin"), request.headers.get("Host")):
            return web.Response(status=403, text="Only the dashboard's own page may connect.\n")
        if len(self.open) >= self.max_pages:
            return web.Response(
                status=503,
                text=f"The dashboard serves {self.max_pages} pages at most; close one of them and reload.\n",
                headers={"Retry-After": "5"},
            )
        # Compression would cost the server time for every page and frame; the page is near.
        ws = web.WebSocketResponse(compress=False, max_msg_size=4096, timeout=CLOSE_SECONDS)
        self.open.add(ws)  # before the first wait, so the cap counts pages still connecting
        try:
            await ws.prepare(request)
        except BaseException:
            self.open.discard(ws)
            raise
        page = Page(ws.send_str, self.hub.state, stall_seconds=self.stall_seconds)
        try:
            await self._feed(page, ws)
        finally:
            self.open.discard(ws)
            if page.stalled and request.transport is not None:
                request.transport.abort()  # drops what it buffered for a page that never read
            else:
                await ws.close()
        return ws

    async def _feed(self, page: Page, ws: web.WebSocketResponse) -> None:
        """Sends the page its frames until it goes away or stops reading."""
        hub = self.hub
        for message in (hub.hello(), *hub.backlog()):
            page.offer(message)
        hub.pages.add(page)
        pump = asyncio.create_task(page.pump())
        # The page sends nothing; reading only notices when it goes away.
        reading = asyncio.create_task(_drain(ws))
        try:
            await asyncio.wait((pump, reading), return_when=asyncio.FIRST_COMPLETED)
        finally:
            hub.pages.discard(page)
            for task in (pump, reading):
                task.cancel()
            for task in (pump, reading):
                with contextlib.suppress(asyncio.CancelledError, ConnectionError):
                    await task

    async def close_all(self, app: web.Application) -> None:
        # The pages hear that the server is going away rather than lose the line.
        for ws in list(self.open):
            await ws.close(code=WSCloseCode.GOING_AWAY, message=b"The dashboard is ending.")


class CommandRoutes:
    """POST /api/COMMAND: the page's commands, with its token, from its own origin."""

    def __init__(self, guard: Guard, commands: Mapping[str, Command]) -> None:
        self.guard = guard
        self.commands = commands

    async def run(self, request: web.Request) -> web.Response:
        guard = self.guard
        if not guard.token_valid(request.headers.get(TOKEN_HEADER)):
            return _error(403, "This command needs the token of the dashboard's page.")
        origin = request.headers.get("Origin")
        if origin is not None and not guard.origin_allowed(origin, request.headers.get("Host")):
            return _error(403, "Only the dashboard's own page may send commands.")
        run = self.commands.get(request.match_info["name"])
        if run is None:
            return _error(404, "There is no such command.")
        if request.content_length is not None and request.content_length > MAX_COMMAND_BYTES:
            return _error(413, "The command is too long.")
        try:
            body = await request.json() if request.can_read_body else {}
        except (ValueError, RecursionError):  # RecursionError: nested too deep to be a command
            return _error(400, "The command's body is not JSON.")
        if not isinstance(body, dict):
            return _error(400, "The command's body must be a JSON object.")
        try:
            result = await run(body)
        except CommandRefused as refusal:
            return _error(409, str(refusal))
        return web.json_response(dict(result))


async def _drain(ws: web.WebSocketResponse) -> None:
    async for message in ws:
        if message.type == WSMsgType.ERROR:
            return


def app_runner(app: web.Application, header_seconds: float) -> web.AppRunner:
    """The runner of the dashboard's server: a connection that has not sent a whole request's
    headers, or sent nothing more after one, within header_seconds is closed (aiohttp's
    keep-alive time-out also runs from the connection's start), so clients that hold
    connections half open cannot keep every descriptor."""
    return web.AppRunner(
        app, handle_signals=False, access_log=None, shutdown_timeout=1.0, keepalive_timeout=header_seconds
    )


def _local_address(request: web.BaseRequest) -> str | None:
    """The address of ours that the request came in on."""
    transport = request.transport
    sockname = None if transport is None else transport.get_extra_info("sockname")
    return str(sockname[0]) if isinstance(sockname, tuple) and sockname else None


def _error(status: int, text: str) -> web.Response:
    return web.Response(status=status, text=json.dumps({"error": text}), content_type="application/json")
