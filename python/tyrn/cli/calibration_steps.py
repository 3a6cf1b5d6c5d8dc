"""The steps of the safe magnetometer calibration, shared by `tyrn calibrate` and the dashboard.

Keep the board's calibration, reset the magnetometer's to neutral, collect readings, fit
them with the library's own fit, judge the fit, apply it and read it back; on any failure
after the reset, write the kept calibration back and read it back.

Each step that takes the client makes one or two requests, each bounded by the time-out,
so the caller runs the steps wherever its client lives (the command on its own thread, the
dashboard on its board thread) and collects the readings between the reset and the fit in
its own way (`add`). The steps tell the user what happens through `say`, and call `check`
after each exchange with the board: the caller's way to stop the run (a stop signal, a
cancel from the page) is to raise Abort there. Every failure after the reset raises Abort;
the caller then calls `restore`. The IMU part of the calibration is never written, so it
needs no restoring.
"""

from __future__ import annotations

import math
from collections.abc import Callable, Sequence

import tyrn_client

from ..fieldcheck import Vector
from .calibration_fit import (
    MIN_READINGS,
    NEUTRAL_MATRIX,
    NEUTRAL_OFFSETS,
    Fit,
    LiveCoverage,
    calibration_lines,
    fit_readings,
)
from .common import EXIT_FAILURE


class Abort(Exception):
    """Ends the run after the reset: the kept calibration is written back."""

    def __init__(self, reason: str, status: int = EXIT_FAILURE) -> None:
        super().__init__(reason)
        self.reason = reason
        self.status = status


class Unchanged(Exception):
    """The run ended before it changed anything on the board."""


def magnetometer_part(values: tyrn_client.CalibrationValues) -> tuple[list[float], list[float]]:
    return values.magnetometer_offsets, values.magnetometer_scale_matrix


def same_values(first: tuple[Sequence[float], ...], second: tuple[Sequence[float], ...]) -> bool:
    """Equal value for value, a NaN matching a NaN (a board may hold one)."""
    return all(
        len(a) == len(b) and all(x == y or (math.isnan(x) and math.isnan(y)) for x, y in zip(a, b))
        for a, b in zip(first, second, strict=True)
    )


class CalibrationSteps:
    def __init__(self, timeout: float, say: Callable[..., None], check: Callable[[], None]) -> None:
        self.timeout = timeout
        self.say = say  # say(*lines): tells the user
        self.check = check  # raises Abort when the caller wants the run to stop
        self.kept: tyrn_client.CalibrationValues | None = None
        self.readings: list[Vector] = []
        self.coverage = LiveCoverage()
        self.fitted: Fit | None = None  # the last fit, also one judged not worth applying

    def keep(self, client: tyrn_client.TYRNClient) -> None:
        """Reads the board's calibration, to be written back if anything goes wrong."""
        kept = client.get_calibration(timeout_seconds=self.timeout)
        if kept is None:
            raise Unchanged(f"the board did not send its calibration within {self.timeout:g} s; nothing was changed")
        self.kept = kept

    def announce(self, duration: float, how_to_stop: str) -> None:
        assert self.kept is not None
        self.say(
            "The board's magnetometer calibration, kept to be written back if anything goes wrong:",
            *calibration_lines(*magnetometer_part(self.kept)),
            "Next its magnetometer calibration is reset to neutral and readings are collected "
            f"for {duration:g} s;",
            "a calibration fitted to them is applied and read back if it makes the field more uniform.",
            how_to_stop,
        )

    def reset(self, client: tyrn_client.TYRNClient) -> bool:
        """Resets the magnetometer's calibration to neutral; whether the board confirmed it."""
        return client.set_magnetometer_calibration(NEUTRAL_OFFSETS, NEUTRAL_MATRIX, timeout_seconds=self.timeout)

    def unconfirmed_reset(self, client: tyrn_client.TYRNClient) -> None:
        """After a reset the board refused or did not confirm: says whether anything changed,
        and raises Abort when it did."""
        assert self.kept is not None
        now = client.get_calibration(timeout_seconds=self.timeout)
        if now is not None and same_values(magnetometer_part(now), magnetometer_part(self.kept)):
            self.say(
                f"The board refused the reset to neutral or did not confirm it within "
                f"{self.timeout:g} s; its calibration is unchanged."
            )
            return
        raise Abort(f"The board did not confirm the reset to neutral within {self.timeout:g} s.")

    def add(self, readings: Sequence[Vector]) -> None:
        """Takes readings collected after the reset."""
        self.readings.extend(readings)
        self.coverage.extend(readings)

    def fit(self) -> Fit:
        self.check()
        if len(self.readings) < MIN_READINGS:
            raise Abort(
                f"Too few readings ({len(self.readings)}) to fit a calibration: at least {MIN_READINGS} are needed."
            )
        fit = self.fitted = fit_readings(self.readings)
        if fit is None:
            raise Abort("The readings could not be fitted: they do not lie around a centre.")
        self.say("Calibration result:", *calibration_lines(fit.offsets, fit.matrix), *fit.judgement.lines())
        self.say(*fit.judgement.warnings())
        if not fit.judgement.improves():
            raise Abort("The correction does not make the field's length more uniform, so it is not applied.")
        return fit

    def apply(self, client: tyrn_client.TYRNClient, fit: Fit) -> None:
        confirmed = client.set_magnetometer_calibration(fit.offsets, fit.matrix, timeout_seconds=self.timeout)
        self.check()
        if not confirmed:
            raise Abort(f"The board refused the new calibration or did not confirm it within {self.timeout:g} s.")

    def read_back(self, client: tyrn_client.TYRNClient, fit: Fit) -> None:
        held = client.get_calibration(timeout_seconds=self.timeout)
        self.check()
        if held is None:
            raise Abort(f"The board did not send its calibration back within {self.timeout:g} s.")
        if not same_values(magnetometer_part(held), (fit.offsets, fit.matrix)):
            raise Abort("The board holds another calibration than the one it confirmed.")
        self.say("The board accepted the calibration and now holds (read back):", *calibration_lines(*magnetometer_part(held)))

    def restore(self, client: tyrn_client.TYRNClient) -> bool:
        """Writes the kept magnetometer calibration back and reads it back; says how it went."""
        assert self.kept is not None
        self.say("Writing the kept calibration back.")
        offsets, matrix = magnetometer_part(self.kept)
        problem = None
        try:
            if not client.set_magnetometer_calibration(offsets, matrix, timeout_seconds=self.timeout):
                problem = f"the board refused it or did not confirm it within {self.timeout:g} s"
            now = client.get_calibration(timeout_seconds=self.timeout)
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
