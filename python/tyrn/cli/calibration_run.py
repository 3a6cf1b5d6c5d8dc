"""The steps of `tyrn calibrate` on the board, and putting the kept calibration back.

Every step after the reset that fails, or a stop signal noted at any point, raises `Abort`;
`CalibrationRun.run` then writes the kept magnetometer calibration back and reads it back.
The IMU part of the calibration is never written, so it needs no restoring. Stop signals
are noted, not raised, so none can cut a step short: the command looks for them while it
collects (at once) and after each exchange with the board (which the library bounds by the
time-out).
"""

from __future__ import annotations

import math
import signal
import time
from collections.abc import Callable, Sequence
from typing import IO

import tyrn_client

from ..fieldcheck import Vector
from ..telemetry import batches
from .calibration_fit import (
    MIN_READINGS,
    NEUTRAL_MATRIX,
    NEUTRAL_OFFSETS,
    Fit,
    LiveCoverage,
    calibration_lines,
    field,
    fit_readings,
)
from .common import EXIT_FAILURE, EXIT_OK, CommandError
from .display import ProgressDisplay
from .stop_signals import StopSignals

PLAIN_PROGRESS_SECONDS = 1.0  # a countdown line per second when the output is no terminal


class Abort(Exception):
    """Ends the run after the reset: the kept calibration is written back."""

    def __init__(self, reason: str, status: int = EXIT_FAILURE) -> None:
        super().__init__(reason)
        self.reason = reason
        self.status = status


def interrupted(stop: signal.Signals) -> Abort:
    name = "Ctrl-C" if stop == signal.SIGINT else stop.name
    return Abort(f"Stopped by {name}.", 128 + int(stop))  # the shell's status for it


def magnetometer_part(values: tyrn_client.CalibrationValues) -> tuple[list[float], list[float]]:
    return values.magnetometer_offsets, values.magnetometer_scale_matrix


def same_values(first: tuple[Sequence[float], ...], second: tuple[Sequence[float], ...]) -> bool:
    """Equal value for value, a NaN matching a NaN (a board may hold one)."""
    return all(
        len(a) == len(b) and all(x == y or (math.isnan(x) and math.isnan(y)) for x, y in zip(a, b))
        for a, b in zip(first, second, strict=True)
    )


class CalibrationRun:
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
        self.client = client
        self.signals = signals
        self.duration = duration
        self.timeout = timeout
        self.plot = plot
        self.out = out
        self.clock = clock
        self.readings: list[Vector] = []

    def say(self, *lines: str) -> None:
        try:
            for line in lines:
                self.out.write(line + "\n")
            self.out.flush()
        except OSError:
            pass  # a hung-up terminal or a closed pipe must not keep the calibration from going back

    def check_stop(self) -> None:
        stop = self.signals.wait_for(0)
        if stop is not None:
            raise interrupted(stop)

    def run(self) -> int:
        kept = self.client.get_calibration(timeout_seconds=self.timeout)
        if kept is None:
            raise CommandError(
                f"the board did not send its calibration within {self.timeout:g} s; nothing was changed"
            )
        stop = self.signals.wait_for(0)
        if stop is not None:
            self.say(interrupted(stop).reason, "Nothing was changed.")
            return 128 + int(stop)
        self.say(
            "The board's magnetometer calibration, kept to be written back if anything goes wrong:",
            *calibration_lines(*magnetometer_part(kept)),
            "Next its magnetometer calibration is reset to neutral and readings are collected "
            f"for {self.duration:g} s;",
            "a calibration fitted to them is applied and read back if it makes the field more uniform.",
            "Ctrl-C stops and puts the kept calibration back.",
        )
        try:
            if not self.client.set_magnetometer_calibration(
                NEUTRAL_OFFSETS, NEUTRAL_MATRIX, timeout_seconds=self.timeout
            ):
                return self.after_unconfirmed_reset(kept)
            self.check_stop()
            fit = self.fit(self.collect())
            self.apply(fit)
            held = self.read_back(fit)
        except Abort as abort:
            self.say(abort.reason)
            self.restore(kept)
            return abort.status
        except OSError as error:
            self.say(f"The link to the board failed: {error}")
            self.restore(kept)
            return EXIT_FAILURE
        self.say("The board accepted the calibration and now holds (read back):", *calibration_lines(*held))
        if self.plot:
            from .calibration_plot import save_plot

            save_plot(self.plot, self.readings, fit.corrected)
            self.say(f"Plot saved to {self.plot}")
        return EXIT_OK

    def after_unconfirmed_reset(self, kept: tyrn_client.CalibrationValues) -> int:
        """The board refused the reset or did not confirm it: was anything changed?"""
        now = self.client.get_calibration(timeout_seconds=self.timeout)
        if now is not None and same_values(magnetometer_part(now), magnetometer_part(kept)):
            self.say(
                f"The board refused the reset to neutral or did not confirm it within "
                f"{self.timeout:g} s; its calibration is unchanged."
            )
            return EXIT_FAILURE
        self.say(f"The board did not confirm the reset to neutral within {self.timeout:g} s.")
        self.restore(kept)
        return EXIT_FAILURE

    def collect(self) -> list[Vector]:
        """The readings of `duration` seconds after the reset; Abort on a stop signal."""

        def wait(seconds: float) -> None:
            stop = self.signals.wait_for(seconds)
            if stop is not None:
                raise interrupted(stop)

        self.client.get_data_packets()  # from before the reset: corrected by the old calibration
        coverage = LiveCoverage()
        self.say(f"Collecting for {self.duration:g} s: turn the board slowly through every orientation.")
        start = self.clock()
        with ProgressDisplay(self.out, self.duration, plain_seconds=PLAIN_PROGRESS_SECONDS) as progress:
            for batch in batches(self.client, sleep=wait):
                readings = [field(packet) for packet in batch]
                self.readings.extend(readings)
                coverage.extend(readings)
                elapsed = self.clock() - start
                left = max(0.0, self.duration - elapsed)
                progress.update(
                    min(elapsed, self.duration),
                    f"{left:4.1f} s left, {len(self.readings)} readings, "
                    f"coverage about {coverage.share():.0%}",
                    force=left == 0,
                )
                if left == 0:
                    break
        self.say(f"Collected {len(self.readings)} readings.")
        return self.readings

    def fit(self, readings: Sequence[Vector]) -> Fit:
        self.check_stop()
        if len(readings) < MIN_READINGS:
            raise Abort(
                f"Too few readings ({len(readings)}) to fit a calibration: at least {MIN_READINGS} are needed."
            )
        fit = fit_readings(readings)
        if fit is None:
            raise Abort("The readings could not be fitted: they do not lie around a centre.")
        self.say("Calibration result:", *calibration_lines(fit.offsets, fit.matrix), *fit.judgement.lines())
        self.say(*fit.judgement.warnings())
        if not fit.judgement.improves():
            raise Abort("The correction does not make the field's length more uniform, so it is not applied.")
        return fit

    def apply(self, fit: Fit) -> None:
        confirmed = self.client.set_magnetometer_calibration(
            fit.offsets, fit.matrix, timeout_seconds=self.timeout
        )
        self.check_stop()
        if not confirmed:
            raise Abort(
                f"The board refused the new calibration or did not confirm it within {self.timeout:g} s."
            )

    def read_back(self, fit: Fit) -> tuple[list[float], list[float]]:
        held = self.client.get_calibration(timeout_seconds=self.timeout)
        self.check_stop()
        if held is None:
            raise Abort(f"The board did not send its calibration back within {self.timeout:g} s.")
        if not same_values(magnetometer_part(held), (fit.offsets, fit.matrix)):
            raise Abort("The board holds another calibration than the one it confirmed.")
        return magnetometer_part(held)

    def restore(self, kept: tyrn_client.CalibrationValues) -> bool:
        """Writes the kept magnetometer calibration back and reads it back; says how it went."""
        self.say("Writing the kept calibration back.")
        offsets, matrix = magnetometer_part(kept)
        problem = None
        try:
            if not self.client.set_magnetometer_calibration(offsets, matrix, timeout_seconds=self.timeout):
                problem = f"the board refused it or did not confirm it within {self.timeout:g} s"
            now = self.client.get_calibration(timeout_seconds=self.timeout)
        except OSError as error:
            problem, now = str(error), None
        if now is not None and same_values(magnetometer_part(now), (offsets, matrix)):
            self.say(
                "The board holds its previous calibration again (read back):",
                *calibration_lines(offsets, matrix),
            )
            return True
        if problem is None:
            problem = (
                f"the board did not send its calibration back within {self.timeout:g} s"
                if now is None
                else "the board holds another calibration"
            )
        self.say(
            f"Could not put the kept calibration back: {problem}. It was:",
            *calibration_lines(offsets, matrix),
        )
        return False
