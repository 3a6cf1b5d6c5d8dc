"""`tyrn calibrate`: calibrate the magnetometer without ever losing the board's calibration.

The library's `run_and_apply_magnetometer_calibration` blocks with the interpreter attached
and leaves the board neutral when it fails, so the command drives the same steps itself
through `tyrn.calibration`: keep the board's calibration, reset the magnetometer's to
neutral, collect the telemetry, fit it with the library's own fit, judge the fit, apply it
and read it back; whatever fails or stops it after the reset, the kept calibration is
written back. This module only prints what the flow says, shows the collection's progress
and turns stop signals into the flow's stop.
"""

from __future__ import annotations

import argparse
import time
from collections.abc import Callable
from typing import IO

import tyrn_client

from . import calibrate_imu
from .calibration_driver import FlowDriver, run_on_board
from .common import EXIT_OK, CommandError, add_port_options, positive_float
from .display import ProgressDisplay
from ..calibration import MagnetometerCalibration
from ..signals import StopSignals
from ..telemetry import batches

DEFAULT_DURATION_SECONDS = 20.0
PLAIN_PROGRESS_SECONDS = 1.0  # a countdown line per second when the output is no terminal
HOW_TO_STOP = "Ctrl-C stops and puts the kept calibration back."


def add_parsers(subparsers: argparse._SubParsersAction[argparse.ArgumentParser]) -> None:
    parser = subparsers.add_parser(
        "calibrate",
        help="calibrate the magnetometer (or with --imu the accelerometer and gyroscope) and judge the result",
        description="Keeps the board's calibration, resets its magnetometer calibration to "
        "neutral, collects readings while you turn the board through every orientation, fits "
        "a calibration, judges how uniform the corrected field is and how much of the sphere "
        "the readings covered, then applies it and reads it back. If anything fails, or on "
        "Ctrl-C, the kept calibration is written back and the exit status is not 0. With --imu "
        "the same is done for the accelerometer and the gyroscope's offsets, from the board laid "
        "still on each of its six faces. With --from FILE.mcap the magnetometer's fit is made "
        "from a recording instead, and --apply PORT writes it the same safe way.",
    )
    add_port_options(parser, port_required=False)
    parser.add_argument(
        "--json",
        action="store_true",
        help="print only the result, as one JSON object (what the command says goes to standard error)",
    )
    from .calibrate_recording import add_recording_options

    add_recording_options(parser)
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
    calibrate_imu.add_arguments(parser)
    parser.set_defaults(run=run)


def run(args: argparse.Namespace) -> int:
    if args.imu:
        if args.source is not None:
            raise CommandError("--imu calibrates a board laid on its faces; it does not go with --from")
        if args.port is None:
            raise CommandError("--imu needs the board's PORT")
        return calibrate_imu.run(args)
    if args.source is not None:
        from .calibrate_recording import run_from_recording

        return run_from_recording(args)
    if args.apply is not None:
        raise CommandError("--apply writes the fit of a recording: give it with --from FILE.mcap")
    if args.port is None:
        raise CommandError("give the board's PORT, or --from FILE.mcap to calibrate from a recording")
    if args.plot:
        from .calibration_plot import check_plot_output, require_pyplot

        require_pyplot()  # before the user spends the collection time
        check_plot_output(args.plot, args.force)
    return run_on_board(
        args,
        lambda client, signals, out: CalibrationRun(client, signals, args.duration, args.timeout, args.plot, out),
    )


class CalibrationRun(FlowDriver):
    """The magnetometer's flow driven from the terminal, with a countdown while it collects."""

    def __init__(
        self,
        client: tyrn_client.TYRNClient,
        signals: StopSignals,
        duration: float,
        timeout: float,
        plot: str | None,
        out: IO[str],
        clock: Callable[[], float] = time.monotonic,
    ) -> None:
        super().__init__(client, signals, out)
        self.plot = plot
        self.flow: MagnetometerCalibration = self.new_flow(timeout, duration, clock)

    def new_flow(self, timeout: float, duration: float, clock: Callable[[], float]) -> MagnetometerCalibration:
        return MagnetometerCalibration(
            timeout, duration, say=self.say, stop=self.stop_reason, how_to_stop=HOW_TO_STOP, clock=clock
        )

    def run(self) -> int:
        failed = self.drive()
        if failed is not None:
            return failed
        flow = self.flow
        if self.plot and flow.fitted is not None:
            from .calibration_plot import save_plot

            save_plot(self.plot, flow.readings, flow.fitted.corrected)
            self.say(f"Plot saved to {self.plot}")
        return EXIT_OK

    def collect(self) -> None:
        """Hands the flow the readings of its collection time, with a countdown."""
        flow = self.flow
        try:
            self.client.get_data_packets()  # from before the reset: corrected by the old calibration
            flow.begin_collecting()
            with ProgressDisplay(self.out, flow.duration, plain_seconds=PLAIN_PROGRESS_SECONDS) as progress:
                for batch in batches(self.client, sleep=self.signals.wait_for):
                    if self.signals.received is not None:
                        break  # the flow says so as it ends the collection
                    flow.add(batch)
                    left = flow.left()
                    progress.update(
                        flow.elapsed(),
                        f"{left:4.1f} s left, {len(flow.readings)} readings, "
                        f"coverage about {flow.coverage.share():.0%}",
                        force=left == 0,
                    )
                    if left == 0:
                        break
        except OSError as error:
            flow.link_failed(error)
            return
        flow.end_collecting()
