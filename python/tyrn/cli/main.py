"""The `tyrn` command: talk to a TYRN board, or to the simulated one, from the shell.

    tyrn ports [--match TEXT] [--json]       serial ports of this machine
    tyrn info PORT                           identity and configuration
    tyrn config PORT [--name N ...]          show or change the configuration
    tyrn stream PORT [--fields A,B] [--csv F] telemetry as a live table, lines or CSV
    tyrn calibrate PORT [--duration S]       magnetometer calibration, judged, undone on failure
    tyrn calibrate PORT --imu                accelerometer and gyroscope, from the six faces
    tyrn calibrate --from FILE.mcap          the same fit from a recording (--apply PORT writes it)
    tyrn noise FILE.mcap [--yaml]            the IMU's noise (Allan deviation) of a still board
    tyrn replay PORT LOG [--speed S]         replay a recorded log in mock mode
    tyrn record PORT -o FILE.mcap            record telemetry to an MCAP file
    tyrn recover FILE.mcap [-o OUT.mcap]     a killed recorder's file, indexed again
    tyrn dump FILE.mcap [--format F]         a recording as CSV, JSON lines or Parquet
    tyrn plot FILE.mcap [-o OUT.png]         graphs of a recording
    tyrn report FILE.mcap -o OUT.html        the flights: events, figures, charts (--json)
    tyrn convert FILE.mcap -o LOG            a recording as a log to replay
    tyrn sim [--profile tumble]              run the simulated board
    tyrn dashboard PORT | --sim              the board live in a web browser
    tyrn dataset add DIR FILE.mcap...        recordings into a Parquet dataset; query DIR SQL
    tyrn bridge PORT | --sim                 the board live in Foxglove, Lichtblick, PlotJuggler

Exit status: 0 on success, 1 when the board or the port fails (or the board goes away), 2
for a usage error, 128 + N when signal N (SIGINT 130, SIGHUP 129, SIGTERM 143) stopped a
long-running command after it undid what it started on the board.
"""

from __future__ import annotations

import argparse
import os
import sys

import tyrn_client
from tyrn_client_runtime import PanicException  # registered by importing tyrn_client

from . import bridge, calibrate, convert, dashboard, dataset, device, dump, noise, plot, ports, record, recover, replay, report, sim_command, stream
from .common import EXIT_FAILURE, EXIT_INTERRUPTED, CommandError
from ..output_files import OutputRefused


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="tyrn",
        description="Talks to a TYRN board on a serial port: identity, configuration, "
        "telemetry, magnetometer calibration, log replay, and the simulated board.",
        epilog="Run 'tyrn COMMAND --help' for a command's options.",
    )
    parser.add_argument("--version", action="version", version=f"%(prog)s {tyrn_client.__version__}")
    subparsers = parser.add_subparsers(dest="command", metavar="COMMAND", required=True)
    for module in (ports, device, stream, calibrate, noise, replay, sim_command, record, recover, dump, plot, report, convert, dashboard, bridge, dataset):
        module.add_parsers(subparsers)
    return parser


def _fail(message: str) -> int:
    print(f"tyrn: {message}", file=sys.stderr)
    return EXIT_FAILURE


def main(argv: list[str] | None = None) -> int:
    """Runs one command; returns the exit status."""
    parser = build_parser()
    # Options the sim command does not know are the simulator's; every other command
    # takes only its own.
    args, extra = parser.parse_known_args(argv)
    if extra and not getattr(args, "passes_through", False):
        parser.error(f"unrecognized arguments: {' '.join(extra)}")
    args.extra = extra
    try:
        status = int(args.run(args))
        sys.stdout.flush()
        return status
    except (CommandError, OutputRefused) as error:
        return _fail(str(error))
    except BrokenPipeError:
        # The reader of our output went away (tyrn stream | head). Python would complain
        # again when it flushes at exit, so standard output now points at nothing.
        devnull = os.open(os.devnull, os.O_WRONLY)
        os.dup2(devnull, sys.stdout.fileno())
        return EXIT_FAILURE
    except OSError as error:
        # The library's failures carry their whole message as the one argument.
        return _fail(str(error))
    except KeyboardInterrupt:
        print(file=sys.stderr)
        return EXIT_INTERRUPTED
    except PanicException as error:
        # The library reports a few misuses this way, deriving from BaseException rather
        # than Exception. The arguments are checked up front, so this is a fault, but the
        # user still gets one line rather than a traceback.
        return _fail(f"internal error: {error}")

