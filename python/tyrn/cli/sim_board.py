"""The board a command shows: the PORT given, or a simulator started for the run with --sim."""

from __future__ import annotations

import argparse
import contextlib
import sys
from collections.abc import Iterator

from ..sim import PROFILES, Simulator, SimulatorError
from .common import CommandError


def add_board_choice(parser: argparse.ArgumentParser, verb: str) -> None:
    """PORT, or --sim with its --profile; `verb` says what the command does with the board."""
    parser.add_argument("port", nargs="?", metavar="PORT", help="serial port of the board (or --sim)")
    parser.add_argument("--sim", action="store_true", help=f"start a simulated board and {verb} it")
    parser.add_argument(
        "--profile", choices=PROFILES, default="flight", help="motion of the simulated board (default flight)"
    )


@contextlib.contextmanager
def board_port(args: argparse.Namespace) -> Iterator[tuple[str, Simulator | None]]:
    """The port to show: the one given, or that of a simulator started for the run (also given)."""
    if not args.sim:
        yield args.port, None
        return
    try:
        simulator = Simulator(profile=args.profile).start()
    except SimulatorError as error:
        raise CommandError(str(error)) from None
    try:
        yield simulator.port, simulator
    finally:
        if simulator.running():
            try:
                simulator.stop()
            except SimulatorError as error:
                print(f"tyrn: {error}", file=sys.stderr)
        else:
            with contextlib.suppress(SimulatorError):
                simulator.wait()  # reaped already; this removes its files
