"""`tyrn dashboard`: a live page of the board's telemetry, attitude, link and calibration."""

from __future__ import annotations

import argparse
import asyncio
import contextlib
import signal
import sys
import threading
import webbrowser
from collections.abc import Callable, Iterator
from typing import TYPE_CHECKING

import tyrn_client

from ..sim import PROFILES, Simulator, SimulatorError
from ..extras import install_command
from .common import (
    DEFAULT_BAUD,
    EXIT_OK,
    CommandError,
    baud_rate,
    describe_open_failure,
    positive_float,
)

if TYPE_CHECKING:
    from ..dashboard.app import Dashboard

DEFAULT_HOST = "127.0.0.1"
DEFAULT_HTTP_PORT = 8050
DEFAULT_TIMEOUT_SECONDS = 1.0
STOP_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP)


def add_parsers(subparsers: argparse._SubParsersAction[argparse.ArgumentParser]) -> None:
    parser = subparsers.add_parser(
        "dashboard",
        help="show the board live in a web browser",
        description="Serves a page that shows the board live: altitude, velocity, acceleration, "
        "tilt, Mach number and magnetic field against time, the attitude in 3D, the link's "
        "health, the device, magnetometer coverage and calibration, and recording. Prints the "
        "page's address as the first line and runs until Ctrl-C. Needs the dashboard extra.",
    )
    parser.add_argument("port", nargs="?", metavar="PORT", help="serial port of the board (or --sim)")
    parser.add_argument("--sim", action="store_true", help="start a simulated board and show it")
    parser.add_argument(
        "--profile", choices=PROFILES, default="flight", help="motion of the simulated board (default flight)"
    )
    parser.add_argument(
        "--host",
        default=DEFAULT_HOST,
        help=f"address to serve the page on (default {DEFAULT_HOST}, this machine only)",
    )
    parser.add_argument(
        "--http-port",
        type=http_port,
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


def http_port(text: str) -> int:
    """argparse type: a TCP port number, 0 for any free one."""
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"needs a whole number, got '{text}'") from None
    if not 0 <= value <= 65535:
        raise argparse.ArgumentTypeError(f"must be from 0 to 65535, got '{text}'")
    return value


def allowed_origin(text: str) -> str:
    """argparse type: an origin, as a browser names a page's (http://NAME[:PORT])."""
    from ..dashboard.security import origin_of

    try:
        return origin_of(text)
    except ValueError as error:
        raise argparse.ArgumentTypeError(str(error)) from None


def host_warning(host: str) -> str | None:
    """What to tell the user who serves the page beyond this machine."""
    from ..dashboard.security import is_loopback

    if is_loopback(host):
        return None
    return (
        f"Warning: the dashboard listens on {host}: anyone who can reach this address can "
        "watch the board and command it (calibrate, record)."
    )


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
        host=args.host, http_port=args.http_port, timeout=args.timeout, allowed_origins=tuple(args.allow_origin)
    )
    with _board_port(args) as port:
        dashboard = Dashboard(lambda: tyrn_client.TYRNClient(port, baud_rate=args.baud), port, settings)

        def ready(url: str) -> None:
            print(url, flush=True)
            warning = host_warning(args.host)
            if warning is not None:
                print(warning, file=sys.stderr)
            shown = f"a simulated board ({args.profile}) on {port}" if args.sim else port
            print(f"Showing {shown}; Ctrl-C ends the dashboard.", file=sys.stderr, flush=True)
            if args.open:
                # Some browsers run in the foreground of the terminal: never on the event loop.
                threading.Thread(target=webbrowser.open, args=(url,), daemon=True).start()

        try:
            asyncio.run(_serve(dashboard, ready))
        except ListenError as error:
            raise CommandError(f"{error} (choose another --http-port)") from None
        except OSError as error:
            raise CommandError(describe_open_failure(port, error)) from None
    return EXIT_OK


async def _serve(dashboard: Dashboard, ready: Callable[[str], None]) -> None:
    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    for number in STOP_SIGNALS:
        if signal.getsignal(number) is not signal.SIG_IGN:
            loop.add_signal_handler(number, stop.set)
    await dashboard.serve(stop, ready)


@contextlib.contextmanager
def _board_port(args: argparse.Namespace) -> Iterator[str]:
    """The port to show: the one given, or that of a simulator started for the run."""
    if not args.sim:
        yield args.port
        return
    try:
        simulator = Simulator(profile=args.profile).start()
    except SimulatorError as error:
        raise CommandError(str(error)) from None
    try:
        yield simulator.port
    finally:
        try:
            simulator.stop()
        except SimulatorError as error:
            print(f"tyrn: {error}", file=sys.stderr)
