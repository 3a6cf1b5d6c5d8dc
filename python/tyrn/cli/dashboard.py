"""`tyrn dashboard`: a live page of the board's telemetry, attitude, link and calibration."""

from __future__ import annotations

import argparse
import asyncio
import sys
import threading
import webbrowser
from collections.abc import Callable
from typing import TYPE_CHECKING

import tyrn_client

from ..signals import StopSignals, exit_status
from ..extras import install_command
from ..hosts import listening_warning
from .sim_board import add_board_choice, board_port
from .common import (
    DEFAULT_BAUD,
    EXIT_OK,
    CommandError,
    baud_rate,
    describe_open_failure,
    positive_float,
    tcp_port,
)

if TYPE_CHECKING:
    from ..dashboard.app import Dashboard

DEFAULT_HOST = "127.0.0.1"
DEFAULT_HTTP_PORT = 8050
DEFAULT_TIMEOUT_SECONDS = 1.0


def add_parsers(subparsers: argparse._SubParsersAction[argparse.ArgumentParser]) -> None:
    parser = subparsers.add_parser(
        "dashboard",
        help="show the board live in a web browser",
        description="Serves a page that shows the board live: altitude, velocity, acceleration, "
        "tilt, Mach number and magnetic field against time with the flight's events marked as "
        "they are found, the attitude in 3D, the link's health, the device, magnetometer coverage and calibration, and recording. Prints the "
        "page's address as the first line and runs until Ctrl-C, SIGTERM or SIGHUP (a calibration "
        "under way is undone and a recording finished first). With --sim, a simulator that dies "
        "ends the dashboard with its reason and status 1. Needs the dashboard extra.",
    )
    add_board_choice(parser, "show")
    parser.add_argument(
        "--host",
        default=DEFAULT_HOST,
        help=f"address to serve the page on (default {DEFAULT_HOST}, this machine only)",
    )
    parser.add_argument(
        "--http-port",
        type=tcp_port,
        default=DEFAULT_HTTP_PORT,
        metavar="N",
        help=f"TCP port of the page (default {DEFAULT_HTTP_PORT}; 0 picks a free one)",
    )
    parser.add_argument(
        "--allow-origin",
        type=allowed_origin,
        action="append",
        default=[],
        metavar="ORIGIN",
        help="also serve pages at this origin, e.g. http://dash.example:8050 behind a proxy (repeatable)",
    )
    parser.add_argument(
        "--no-events", dest="events", action="store_false", help="do not look for the flight's events live"
    )
    parser.add_argument("--open", action="store_true", help="open the page in the web browser")
    parser.add_argument(
        "--baud", type=baud_rate, default=DEFAULT_BAUD, help=f"baud rate of the serial link (default {DEFAULT_BAUD})"
    )
    parser.add_argument(
        "--timeout",
        type=positive_float,
        default=DEFAULT_TIMEOUT_SECONDS,
        metavar="SECONDS",
        help=f"how long to wait for each answer of the board (default {DEFAULT_TIMEOUT_SECONDS:g})",
    )
    parser.set_defaults(run=run, usage_error=parser.error)


def allowed_origin(text: str) -> str:
    """argparse type: an origin, as a browser names a page's (http://NAME[:PORT])."""
    from ..dashboard.security import origin_of

    try:
        return origin_of(text)
    except ValueError as error:
        raise argparse.ArgumentTypeError(str(error)) from None


def host_warning(host: str) -> str | None:
    """What to tell the user who serves the page beyond this machine."""
    return listening_warning(host, "the dashboard", "watch the board and command it (calibrate, record)")


def run(args: argparse.Namespace) -> int:
    if (args.port is None) == (not args.sim):
        args.usage_error("give the board's PORT or --sim, not both")
    try:
        from ..dashboard.app import Dashboard, ListenError, Settings
        from ..dashboard.server import library_files

        library_files()
    except ImportError:
        raise CommandError(f"tyrn dashboard needs the dashboard extra: {install_command('dashboard')}") from None
    settings = Settings(
        host=args.host,
        http_port=args.http_port,
        timeout=args.timeout,
        allowed_origins=tuple(args.allow_origin),
        flight_events=args.events,
    )
    # Caught before a simulator starts, so no stop signal can end us and leave it behind.
    with StopSignals() as signals, board_port(args) as (port, simulator):
        dashboard = Dashboard(lambda: tyrn_client.TYRNClient(port, baud_rate=args.baud), port, settings)

        def ready(url: str) -> None:
            print(url, flush=True)
            warning = host_warning(args.host)
            if warning is not None:
                print(warning, file=sys.stderr)
            shown = f"a simulated board ({args.profile}) on {port}" if args.sim else port
            for note in simulator.notes if simulator is not None else ():
                print(note, file=sys.stderr)
            print(f"Showing {shown}; Ctrl-C ends the dashboard.", file=sys.stderr, flush=True)
            if args.open:
                # Some browsers run in the foreground of the terminal: never on the event loop.
                threading.Thread(target=webbrowser.open, args=(url,), daemon=True).start()

        def simulator_ended() -> bool:
            return simulator is not None and not simulator.running()

        try:
            asyncio.run(_serve(dashboard, ready, signals, simulator_ended))
        except ListenError as error:
            raise CommandError(f"{error} (choose another --http-port)") from None
        except OSError as error:
            raise CommandError(describe_open_failure(port, error)) from None
        # A simulator that ends while no stop signal came died on its own: its terminal may
        # soon belong to another program, so the dashboard ends rather than reopen it.
        if signals.received is None and simulator is not None and simulator.ended_because() is not None:
            raise CommandError(f"{simulator.ended_because()}; the dashboard stopped")
    return EXIT_OK if signals.received is None else exit_status(signals.received)


async def _serve(
    dashboard: Dashboard, ready: Callable[[str], None], signals: StopSignals, ended: Callable[[], bool]
) -> None:
    stop = asyncio.Event()
    loop = asyncio.get_running_loop()

    def look() -> None:
        # Woken by every stop signal and every child's end.
        if signals.take() is not None or ended():
            stop.set()

    loop.add_reader(signals.fileno(), look)
    look()  # what came before the loop ran
    try:
        await dashboard.serve(stop, ready)
    finally:
        loop.remove_reader(signals.fileno())
