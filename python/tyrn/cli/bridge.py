"""`tyrn bridge`: the board live in Foxglove, Lichtblick and PlotJuggler 4 (see tyrn.bridge)."""

from __future__ import annotations

import argparse
import sys
import time

import tyrn_client

from ..boards import IDENTITY_TIMEOUT_SECONDS, SameBoard
from ..hosts import listening_warning, shown_host
from ..signals import StopSignals, signal_name
from ..telemetry import DEFAULT_POLL_SECONDS
from .common import EXIT_OK, CommandError, add_link_options, open_board, tcp_port
from .endings import board_lost, say, stopped
from .sim_board import add_board_choice, board_port

# A viewer draws some 60 frames a second: a poll every 10 ms delays a packet by at most that,
# and at 1 kHz wakes the bridge a fifth as often as a poll per packet period would.
BRIDGE_POLL_SECONDS = DEFAULT_POLL_SECONDS
DEFAULT_HOST = "127.0.0.1"
DEFAULT_WS_PORT = 8765
HOW_TO_OPEN = (
    "in Foxglove or Lichtblick: Open connection, Foxglove WebSocket; "
    "in PlotJuggler 4: Streaming, Foxglove WebSocket"
)


def add_parsers(subparsers: argparse._SubParsersAction[argparse.ArgumentParser]) -> None:
    parser = subparsers.add_parser(
        "bridge",
        help="serve the board live to Foxglove, Lichtblick and PlotJuggler",
        description="Serves the board live over the Foxglove WebSocket protocol, with the channels "
        "and schemas of a recording: /tyrn/telemetry (every field of every packet), "
        "/tyrn/attitude (foxglove.FrameTransform, for a 3D panel) and /tyrn/events (foxglove.Log). "
        "Prints the address to connect to as the first line and runs until Ctrl-C, SIGTERM or "
        "SIGHUP. A board that goes away or another board that answers ends it with status 1. "
        "Needs the bridge extra and a CPython build with the GIL.",
    )
    add_board_choice(parser, "bridge")
    parser.add_argument(
        "--host", default=DEFAULT_HOST, help=f"address to serve on (default {DEFAULT_HOST}, this machine only)"
    )
    parser.add_argument(
        "--ws-port",
        type=tcp_port,
        default=DEFAULT_WS_PORT,
        metavar="N",
        help=f"TCP port of the WebSocket (default {DEFAULT_WS_PORT}; 0 picks a free one)",
    )
    add_link_options(parser)
    parser.set_defaults(run=run, usage_error=parser.error)


def host_warning(host: str) -> str | None:
    return listening_warning(host, "the bridge", "watch the board")


def run(args: argparse.Namespace) -> int:
    if (args.port is None) == (not args.sim):
        args.usage_error("give the board's PORT or --sim, not both")
    from ..bridge.support import unsupported

    missing = unsupported()
    if missing is not None:
        raise CommandError(missing)
    from ..bridge.live import ListenError, LiveChannels
    from ..bridge.relay import relay

    try:
        live = LiveChannels(args.host, args.ws_port, name=f"tyrn bridge {tyrn_client.__version__}")
    except ListenError as error:
        raise CommandError(f"{error} (choose another --host or --ws-port)") from None
    # Caught before a simulator starts, so no stop signal can end us and leave it behind.
    try:
        with StopSignals() as signals, board_port(args) as (port, simulator), open_board(port, args.baud) as client:
            info = client.get_device_info(timeout_seconds=args.timeout)
            print(f"ws://{shown_host(args.host)}:{live.port} ({HOW_TO_OPEN})", flush=True)
            warning = host_warning(args.host)
            if warning is not None:
                print(warning, file=sys.stderr)
            for note in simulator.notes if simulator is not None else ():
                print(note, file=sys.stderr)
            shown = f"a simulated board ({args.profile}) on {port}" if args.sim else port
            print(f"Bridging {shown}; Ctrl-C ends the bridge.", file=sys.stderr, flush=True)
            result = relay(
                client,
                live,
                port=port,
                stop=lambda: signals.received is not None,
                same_board=None if info is None else SameBoard(lambda: _device_id(client), info.id, what="the bridge"),
                poll_seconds=BRIDGE_POLL_SECONDS,
                sleep=signals.wait_for,
            )
            if signals.received is not None:
                live.event(f"bridge stopped by {signal_name(signals.received)}", time.time_ns())
            say(f"Bridged {result.tally.summary(result.seconds)}.", sys.stderr)
            if result.changed is not None:
                raise CommandError(f"{result.changed}; the bridge stopped")
            if result.failure is not None:
                # A simulator that died took its terminal with it: its end is the news.
                ended = simulator.ended_because() if simulator is not None else None
                raise CommandError(f"{ended}; the bridge stopped") if ended else board_lost(port, result.failure)
    finally:
        live.close()
    return stopped(signals.received, sys.stderr) or EXIT_OK


def _device_id(client: tyrn_client.TYRNClient) -> int | None:
    info = client.get_device_info(timeout_seconds=IDENTITY_TIMEOUT_SECONDS)
    return None if info is None else info.id
