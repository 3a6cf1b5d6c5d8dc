"""`tyrn calibrate --from FILE.mcap [--apply PORT]`: the magnetometer fit of a recording, and
the gyroscope's offsets where the board lay still, printed; with --apply written to a board
by the same safe sequence as the live command, the recording taking the collection's place."""

from __future__ import annotations

import argparse
import sys
import time
from collections.abc import Callable
from typing import IO, Any

import tyrn_client

from .calibrate import HOW_TO_STOP, CalibrationRun
from .common import EXIT_FAILURE, EXIT_OK, CommandError, open_board
from .recording_input import read
from ..calibration import Step, result
from ..calibration.magnetometer import MagnetometerCalibration
from ..calibration.magnetometer_fit import calibration_lines
from ..calibration.recorded import RecordedMagnetometerCalibration, RecordedReadings, Unreadable, fit_recorded, readings_of
from ..extras import MissingExtra, require
from ..recording.columns import Recording
from ..signals import StopSignals


def add_recording_options(parser: argparse.ArgumentParser) -> None:
    parser.add_argument(
        "--from",
        dest="source",
        metavar="FILE.mcap",
        help="fit the magnetometer (and the gyroscope's offsets, where the board lay still) from "
        "a recording made by 'tyrn record' instead of the live board",
    )
    parser.add_argument(
        "--apply",
        metavar="PORT",
        help="with --from: write the fit to the board on PORT, kept and restored as the live command does",
    )


def run_from_recording(args: argparse.Namespace) -> int:
    if args.port is not None:
        raise CommandError("--from calibrates from a recording: give the board as --apply PORT, not as PORT")
    if args.plot:
        raise CommandError("--plot draws a live calibration; --from does not take it")
    try:
        numpy = require("numpy", "analysis", "calibrate --from")
    except MissingExtra as missing:
        raise CommandError(str(missing)) from None
    recording = Recording(read(args.source, need_packets=True))
    try:
        readings = readings_of(numpy, recording.columns, recording.metadata)
    except Unreadable as error:
        raise CommandError(f"'{args.source}': {error}") from None
    out = sys.stderr if args.json else sys.stdout
    for note in readings.notes:
        print(f"Note: {note}.", file=sys.stderr)
    extra = {"source": args.source, **gyroscope_result(readings)}
    say(out, *summary(args.source, readings))
    if args.apply is None:
        return fit_only(numpy, readings, out, args.json, extra)
    fit = fit_recorded(numpy, readings.magnetic)
    if isinstance(fit, str):
        return refuse(fit, args.json, extra)  # before the board is touched
    with StopSignals() as signals, open_board(args.apply, args.baud) as client:
        calibration = RecordingCalibrationRun(
            client, signals, args.duration, args.timeout, None, out, readings=readings, numpy=numpy, source=args.source
        )
        status = calibration.run()
    if args.json:
        print(result.of_flow(calibration.flow, **extra).json_text())
    return status


def fit_only(numpy: Any, readings: RecordedReadings, out: IO[str], as_json: bool, extra: dict[str, Any]) -> int:
    fit = fit_recorded(numpy, readings.magnetic)
    if isinstance(fit, str):
        return refuse(fit, as_json, extra)
    say(out, "Calibration result:", *calibration_lines(fit.offsets, fit.matrix), *fit.report())
    refusal = fit.refusal()
    if as_json:
        print(
            result.CalibrationResult(
                MagnetometerCalibration.PART,
                result.FITTED if refusal is None else result.REFUSED,
                result.named(MagnetometerCalibration.VALUE_NAMES, fit.values),
                fit.figures(),
                refusal,
                extra=extra,
            ).json_text()
        )
    elif refusal is not None:
        say(out, refusal)
    return EXIT_OK if refusal is None else EXIT_FAILURE


def refuse(reason: str, as_json: bool, extra: dict[str, Any]) -> int:
    if not as_json:
        raise CommandError(reason)
    print(result.CalibrationResult(MagnetometerCalibration.PART, result.REFUSED, reason=reason, extra=extra).json_text())
    return EXIT_FAILURE


def summary(source: str, readings: RecordedReadings) -> list[str]:
    still = readings.still
    lines = [f"From {source}: {len(readings.magnetic)} magnetometer readings at {readings.rate:g} Hz."]
    if readings.gyroscope_offsets is None:
        lines.append("Gyroscope offsets: none, as the board never lay still for a whole second.")
    else:
        offsets = ", ".join(f"{value:.4f}" for value in readings.gyroscope_offsets)
        lines.append(
            f"Gyroscope offsets: [{offsets}] deg/s, from {still.samples / readings.rate:.1f} s "
            f"where the board lay still ({still.share:.0%} of the recording)."
        )
    return lines


def gyroscope_result(readings: RecordedReadings) -> dict[str, Any]:
    offsets = readings.gyroscope_offsets
    return {
        "imu_gyroscope_offsets": None if offsets is None else list(offsets),
        "imu_gyroscope_scale_matrix": list(readings.gyroscope_matrix),
        "still_seconds": readings.still.samples / readings.rate,
        "rate_hz": readings.rate,
    }


def say(out: IO[str], *lines: str) -> None:
    for line in lines:
        print(line, file=out)


class RecordingCalibrationRun(CalibrationRun):
    """The live command's run, with a recording's readings for its collection."""

    def __init__(
        self, *args: Any, readings: RecordedReadings, numpy: Any, source: str, **kwargs: Any
    ) -> None:
        self.readings = readings
        self.numpy = numpy
        self.source = source
        super().__init__(*args, **kwargs)

    def new_flow(self, timeout: float, duration: float, clock: Callable[[], float]) -> MagnetometerCalibration:
        return RecordedMagnetometerCalibration(
            timeout,
            duration,
            say=self.say,
            stop=self.stop_reason,
            how_to_stop=HOW_TO_STOP,
            clock=clock,
            numpy=self.numpy,
            source=self.source,
        )

    def collect(self) -> None:
        self.flow.take(self.readings.magnetic, self.source)
