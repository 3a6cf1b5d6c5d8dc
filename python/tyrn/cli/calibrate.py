"""`tyrn calibrate`: calibrate the magnetometer without ever losing the board's calibration.

The library's `run_and_apply_magnetometer_calibration` blocks with the interpreter attached
and leaves the board neutral when it fails, so the command drives the same steps itself:
keep the board's calibration, reset the magnetometer's to neutral, collect the telemetry,
fit it with the library's own fit (`tyrn._native.fit_ellipsoid`), judge the fit, apply it
and read it back. Whatever fails or stops it after the reset, the kept calibration is
written back (`calibration_run`); the arithmetic is in `calibration_fit`.
"""

from __future__ import annotations

import argparse
import sys

from .calibration_run import CalibrationRun
from .common import add_port_options, open_board, positive_float
from ..signals import StopSignals

DEFAULT_DURATION_SECONDS = 20.0


def add_parsers(subparsers: argparse._SubParsersAction[argparse.ArgumentParser]) -> None:
    parser = subparsers.add_parser(
        "calibrate",
        help="calibrate the magnetometer and judge the result",
        description="Keeps the board's calibration, resets its magnetometer calibration to "
        "neutral, collects readings while you turn the board through every orientation, fits "
        "a calibration, judges how uniform the corrected field is and how much of the sphere "
        "the readings covered, then applies it and reads it back. If anything fails, or on "
        "Ctrl-C, the kept calibration is written back and the exit status is not 0.",
    )
    add_port_options(parser)
    parser.add_argument(
        "--duration",
        type=positive_float,
        default=DEFAULT_DURATION_SECONDS,
        metavar="SECONDS",
        help=f"how long to collect readings (default {DEFAULT_DURATION_SECONDS:g})",
    )
    parser.add_argument(
        "--plot", metavar="FILE.png", help="save a before/after picture: PNG, SVG or PDF by extension (needs matplotlib)"
    )
    parser.add_argument("--force", action="store_true", help="overwrite the --plot file if it exists")
    parser.set_defaults(run=run)


def run(args: argparse.Namespace) -> int:
    if args.plot:
        from .calibration_plot import check_plot_output, require_pyplot

        require_pyplot()  # before the user spends the collection time
        check_plot_output(args.plot, args.force)
    # Stop signals are only noted from here on: the command decides where it stops, so it
    # never leaves the board without the calibration it had.
    with StopSignals() as signals, open_board(args.port, args.baud) as client:
        return CalibrationRun(client, signals, args.duration, args.timeout, args.plot, sys.stdout).run()
