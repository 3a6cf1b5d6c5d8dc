"""`tyrn sim`: run the simulated board in the foreground and show its port."""

from __future__ import annotations

import argparse
import sys
from typing import Any

from .common import EXIT_FAILURE, EXIT_OK, EXIT_USAGE, CommandError, positive_int
from .endings import say
from ..sim import PROFILES, Simulator, SimulatorError, find_sim
from ..signals import StopSignals, exit_status


def add_parsers(subparsers: argparse._SubParsersAction[argparse.ArgumentParser]) -> None:
    parser = subparsers.add_parser(
        "sim",
        help="run the simulated board tyrn-sim and print its port",
        description="Starts tyrn-sim, prints the port to open as the first line, and runs "
        "until Ctrl-C, SIGTERM or SIGHUP, which it passes on to the simulator before it waits "
        "for it to end (or until the simulator's --duration). A simulator that dies (killed, "
        "or failed) is reaped and named with its exit status or signal, and the command exits "
        "with 1. Options not listed here go to tyrn-sim "
        "unchanged (e.g. --garbage, --seed 3, --duration 10); see tyrn-sim --help.",
    )
    parser.add_argument("--profile", choices=PROFILES, default="rest", help="simulated motion (default rest)")
    parser.add_argument(
        "--frequency", type=positive_int, default=100, metavar="HZ", help="telemetry rate (default 100)"
    )
    parser.add_argument("--status-file", metavar="PATH", help="keep the simulator's JSON status reports here")
    parser.set_defaults(run=run, passes_through=True)


def summary(report: dict[str, Any]) -> str:
    commands = report.get("commands", {})
    answered = ", ".join(f"{key}: {count}" for key, count in commands.items()) or "none"
    return (
        f"tyrn-sim ended after {report.get('elapsed_seconds', 0):.1f} s: "
        f"{report.get('data_frames_sent', 0)} telemetry frames sent, commands by id: {answered}"
    )


def serve(simulator: Simulator, signals: StopSignals, banner: str) -> dict[str, Any] | None:
    """Shows the port and waits until the simulator ends or a stop signal comes, which it is
    passed; returns the final report, or None when the simulator died without one. The
    simulator does not outlive the call."""
    try:
        print(simulator.port, flush=True)
        print(banner, file=sys.stderr)
        for note in simulator.notes:
            print(note, file=sys.stderr)
        stop = signals.wait(lambda: not simulator.running())
    except BaseException:
        simulator.stop()
        raise
    if stop is not None:
        return simulator.stop(stop_signal=stop)
    try:
        return simulator.wait()
    except SimulatorError:
        if simulator.returncode == 0:
            raise
        return None  # killed before it could write one: its exit status tells why it ended


def run(args: argparse.Namespace) -> int:
    try:
        executable = find_sim()
    except SimulatorError as error:
        raise CommandError(str(error)) from None
    simulator = Simulator(
        profile=args.profile,
        frequency=args.frequency,
        status_file=args.status_file,
        extra_args=args.extra,
        executable=executable,
    )
    # Caught from before the start, so no stop signal can end us and leave the simulator behind.
    with StopSignals() as signals:
        try:
            simulator.start()
        except SimulatorError as error:
            print(f"tyrn: {error}", file=sys.stderr)
            # The simulator exits with 2 for a bad option, as this command does.
            return EXIT_USAGE if simulator.returncode == EXIT_USAGE else EXIT_FAILURE
        banner = f"Simulated board ({args.profile}, {args.frequency} Hz) on {simulator.port}; Ctrl-C ends it."
        try:
            report = serve(simulator, signals, banner)
        except SimulatorError as error:
            raise CommandError(str(error)) from None
    if signals.received is None and simulator.returncode != 0:
        # Not ended by us nor by its own --duration: killed, or failed.
        raise CommandError(f"{simulator.ended_because()}; the simulated board is gone")
    if report is not None:
        say(summary(report), sys.stderr)
    if simulator.returncode != 0:
        return EXIT_FAILURE
    return EXIT_OK if signals.received is None else exit_status(signals.received)
