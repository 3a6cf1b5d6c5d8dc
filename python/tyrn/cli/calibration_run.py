"""`tyrn calibrate`'s run: the shared steps (`calibration_steps`) driven from the terminal.

Stop signals are noted, not raised, so none can cut a step short: the command looks for
them while it collects (at once) and after each exchange with the board (which the library
bounds by the time-out); one that came raises Abort, and the kept calibration goes back.
"""

from __future__ import annotations

import signal
import time
from collections.abc import Callable
from typing import IO

import tyrn_client

from ..fieldcheck import Vector
from ..signals import StopSignals, exit_status, signal_name
from ..telemetry import batches
from .calibration_fit import field
from .calibration_steps import Abort, CalibrationSteps, Unchanged
from .common import EXIT_FAILURE, EXIT_OK, CommandError
from .display import ProgressDisplay

PLAIN_PROGRESS_SECONDS = 1.0  # a countdown line per second when the output is no terminal


def interrupted(stop: signal.Signals) -> Abort:
    return Abort(f"Stopped by {signal_name(stop)}.", exit_status(stop))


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
        self.steps = CalibrationSteps(timeout, self.say, self.check_stop)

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
        try:
            self.steps.keep(self.client)
        except Unchanged as unchanged:
            raise CommandError(str(unchanged)) from None
        stop = self.signals.wait_for(0)
        if stop is not None:
            self.say(interrupted(stop).reason, "Nothing was changed.")
            return exit_status(stop)
        self.steps.announce(self.duration, "Ctrl-C stops and puts the kept calibration back.")
        try:
            if not self.steps.reset(self.client):
                self.steps.unconfirmed_reset(self.client)
                return EXIT_FAILURE
            self.check_stop()
            self.collect()
            fit = self.steps.fit()
            self.steps.apply(self.client, fit)
            self.steps.read_back(self.client, fit)
        except Abort as abort:
            self.say(abort.reason)
            self.steps.restore(self.client)
            return abort.status
        except OSError as error:
            self.say(f"The link to the board failed: {error}")
            self.steps.restore(self.client)
            return EXIT_FAILURE
        if self.plot:
            from .calibration_plot import save_plot

            save_plot(self.plot, self.steps.readings, fit.corrected)
            self.say(f"Plot saved to {self.plot}")
        return EXIT_OK

    def collect(self) -> list[Vector]:
        """The readings of `duration` seconds after the reset; Abort on a stop signal."""

        def wait(seconds: float) -> None:
            stop = self.signals.wait_for(seconds)
            if stop is not None:
                raise interrupted(stop)

        self.client.get_data_packets()  # from before the reset: corrected by the old calibration
        self.say(f"Collecting for {self.duration:g} s: turn the board slowly through every orientation.")
        start = self.clock()
        with ProgressDisplay(self.out, self.duration, plain_seconds=PLAIN_PROGRESS_SECONDS) as progress:
            for batch in batches(self.client, sleep=wait):
                self.steps.add([field(packet) for packet in batch])
                elapsed = self.clock() - start
                left = max(0.0, self.duration - elapsed)
                progress.update(
                    min(elapsed, self.duration),
                    f"{left:4.1f} s left, {len(self.steps.readings)} readings, "
                    f"coverage about {self.steps.coverage.share():.0%}",
                    force=left == 0,
                )
                if left == 0:
                    break
        self.say(f"Collected {len(self.steps.readings)} readings.")
        return self.steps.readings
