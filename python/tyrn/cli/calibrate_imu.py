"""`tyrn calibrate PORT --imu`: the six-face calibration of the accelerometer, with the
gyroscope's offsets, kept safe as the magnetometer's is (`tyrn.calibration`).

This module prints what the flow says, shows which faces are done (a live table on a terminal,
a line a second elsewhere) and turns stop signals into the flow's stop.
"""

from __future__ import annotations

import argparse
import time
from collections.abc import Callable
from typing import IO

import tyrn_client

from ..calibration import ImuCalibration
from ..calibration.imu import DEFAULT_FACE_SECONDS, DEFAULT_FACE_TIMEOUT_SECONDS
from ..calibration.imu_faces import FACES
from ..extras import require
from ..signals import StopSignals
from ..telemetry import batches
from .calibration_driver import FlowDriver, run_on_board
from .common import EXIT_OK, CommandError, positive_float
from .display import LiveTable, Throttle, is_terminal

PLAIN_PROGRESS_SECONDS = 1.0
HOW_TO_STOP = "Ctrl-C stops and puts the kept calibration back."
HEADINGS = ("face", "state", "|g|")
WIDTHS = (6, 18, 8)


def add_arguments(parser: argparse.ArgumentParser) -> None:
    group = parser.add_argument_group("the IMU's calibration")
    group.add_argument(
        "--imu",
        action="store_true",
        help="calibrate the accelerometer and the gyroscope's offsets instead: lay the board still on "
        "each of its six faces in turn",
    )
    group.add_argument(
        "--face-timeout",
        type=positive_float,
        default=DEFAULT_FACE_TIMEOUT_SECONDS,
        metavar="SECONDS",
        help=f"with --imu: give up when no new face is done for this long (default {DEFAULT_FACE_TIMEOUT_SECONDS:g})",
    )
    group.add_argument(
        "--face-seconds",
        type=positive_float,
        default=DEFAULT_FACE_SECONDS,
        metavar="SECONDS",
        help=f"with --imu: how long to collect each face (default {DEFAULT_FACE_SECONDS:g})",
    )


def run(args: argparse.Namespace) -> int:
    if args.plot:
        raise CommandError("--plot shows a magnetometer calibration; it does not go with --imu")
    if args.face_timeout <= args.face_seconds:
        raise CommandError("--face-timeout must be longer than --face-seconds")
    require("numpy", "imu", "tyrn calibrate --imu")  # before the board is touched
    return run_on_board(
        args,
        lambda client, signals, out: ImuCalibrationRun(
            client, signals, args.face_timeout, args.face_seconds, args.timeout, out
        ),
    )


class ImuCalibrationRun(FlowDriver):
    """The IMU's flow driven from the terminal, showing the faces done while it collects."""

    def __init__(
        self,
        client: tyrn_client.TYRNClient,
        signals: StopSignals,
        face_timeout: float,
        face_seconds: float,
        timeout: float,
        out: IO[str],
        clock: Callable[[], float] = time.monotonic,
    ) -> None:
        super().__init__(client, signals, out)
        self.clock = clock
        self.table: LiveTable | None = None  # while the faces are collected on a terminal
        self.flow: ImuCalibration = ImuCalibration(
            timeout, face_timeout, face_seconds, say=self.say, stop=self.stop_reason, how_to_stop=HOW_TO_STOP, clock=clock
        )

    def say(self, *lines: str) -> None:
        if self.table is None:
            super().say(*lines)
            return
        try:
            for line in lines:  # above the live table
                self.table.console.print(line, markup=False)
        except OSError:
            pass  # a hung-up terminal must not keep the calibration from going back

    def run(self) -> int:
        failed = self.drive()
        return EXIT_OK if failed is None else failed

    def collect(self) -> None:
        """Hands the flow the readings until every face is done or the time for one is up."""
        flow = self.flow
        plain = Throttle(PLAIN_PROGRESS_SECONDS, self.clock)
        try:
            self.client.get_data_packets()  # from before the reset
            flow.begin_collecting()
            with self._table() as table:
                self.table = table
                for batch in batches(self.client, sleep=self.signals.wait_for):
                    if self.signals.received is not None:
                        break  # the flow says so as it ends the collection
                    flow.add(batch)
                    over = flow.left() == 0
                    if table is not None:
                        table.show(face_rows(flow), flow.progress(), force=over)
                    elif plain() or over:
                        self.say(flow.progress())
                    if over:
                        break
        except OSError as error:
            self.table = None
            flow.link_failed(error)
            return
        self.table = None
        flow.end_collecting()

    def _table(self) -> LiveTable | _NoTable:
        return LiveTable(self.out, HEADINGS, WIDTHS, clock=self.clock) if is_terminal(self.out) else _NoTable()


class _NoTable:
    """Stands in for the live table where the output is no terminal."""

    def __enter__(self) -> None:
        return None

    def __exit__(self, *exc: object) -> None:
        return None


def face_rows(flow: ImuCalibration) -> list[list[str]]:
    """A row a face: done (with its |g|), being collected, or still to do."""
    faces = flow.faces
    rows = []
    for face in FACES:
        done = faces.done.get(face)
        if done is not None:
            length = sum(value * value for value in done.acceleration) ** 0.5
            rows.append([face, "done", f"{length:.4f}"])
        elif face == faces.lying:
            rows.append([face, f"collecting {faces.collected():.1f} s", ""])
        else:
            rows.append([face, "", ""])
    return rows
