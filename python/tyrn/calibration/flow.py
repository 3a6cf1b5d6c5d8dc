"""The safe calibration sequence, for any part of the board's calibration, without I/O of its own.

Keep the board's calibration, reset the part to neutral, collect readings, fit and judge
them, apply the fit and read it back; whatever ends the run after the reset, write the kept
part back and read it back. A subclass says which part (`MagnetometerCalibration`,
`ImuCalibration`): how it is read, written, shown, taken from a packet and fitted, and, where
the collection does not simply last `duration`, when it is over (`left`).

The flow is driven one step at a time by a driver (the command line, the dashboard) on the
thread where its client lives: `advance(client)` does the step in `step`, one or two
requests to the board, each bounded by the time-out; while `step` is COLLECT the driver
hands in packets (`add`) until `left()` is 0 and then calls `end_collecting()`. The flow
tells the user what happens through `say`, and asks `stop` after each exchange with the
board whether the driver wants the run to end (a stop signal, a cancel from the page). When
`step` is DONE, `outcome` says how it ended. Apart from the client, nothing here waits,
prints or reads the clock but through `clock`.
"""

from __future__ import annotations

import enum
import math
import time
from abc import ABC, abstractmethod
from collections.abc import Callable, Sequence
from typing import Generic, Protocol, TypeVar

import tyrn_client

from ..fieldcheck import Vector

Values = tuple[Sequence[float], ...]  # one part of the board's calibration, e.g. (offsets, matrix)


class Step(enum.Enum):
    """What the flow does next."""

    KEEP = "keep"  # read the board's calibration, to be written back if anything goes wrong
    RESET = "reset"  # reset the part to neutral
    COLLECT = "collect"  # the driver hands in packets until the collection time is over
    FIT = "fit"  # fit the readings and judge the fit
    APPLY = "apply"  # write the fit
    READ_BACK = "read back"  # check that the board holds it
    RESTORE = "restore"  # write the kept part back and read it back
    DONE = "done"


class Outcome(enum.Enum):
    """How a run ended."""

    APPLIED = "applied"  # the fit is on the board, read back
    UNCHANGED = "unchanged"  # ended before the board was changed
    RESTORED = "restored"  # ended after the reset; the board holds the kept part again
    NOT_RESTORED = "not restored"  # ended after the reset; the kept part could not be put back


class Fitted(Protocol):
    """A fit and its judgement, as the flow needs them."""

    @property
    def values(self) -> Values: ...

    def report(self) -> list[str]:
        """The lines that judge the fit."""
        ...

    def refusal(self) -> str | None:
        """Why the fit is not worth applying; None when it is."""
        ...


FitT = TypeVar("FitT", bound=Fitted)


def same_values(first: Values, second: Values) -> bool:
    """Equal value for value, a NaN matching a NaN (a board may hold one)."""
    return all(
        len(a) == len(b) and all(x == y or (math.isnan(x) and math.isnan(y)) for x, y in zip(a, b))
        for a, b in zip(first, second, strict=True)
    )


class CalibrationFlow(ABC, Generic[FitT]):
    """One run of the sequence; see the module."""

    NEUTRAL: Values
    PART = ""  # the part's name in what the flow says
    VALUE_NAMES: tuple[str, ...] = ()  # the Values' names among CalibrationValues' attributes
    RESETS = True  # whether the readings need the part neutral (not when they come from elsewhere)

    def __init__(
        self,
        timeout: float,
        duration: float,
        *,
        say: Callable[..., None],
        stop: Callable[[], str | None],
        how_to_stop: str,
        clock: Callable[[], float] = time.monotonic,
    ) -> None:
        self.timeout = timeout
        self.duration = duration
        self.say = say  # say(*lines): tells the user
        self.stop = stop  # the line that says why, when the driver wants the run to end
        self.how_to_stop = how_to_stop
        self.clock = clock
        self.step = Step.KEEP
        self.outcome: Outcome | None = None
        # Why it ended without applying, as said (but for a calibration that could not be
        # kept: nothing started, so the driver tells that as its own failure).
        self.reason: str | None = None
        self.stopped = False  # whether `stop` ended it
        self.kept: Values | None = None
        self.readings: list[Vector] = []
        self.fitted: FitT | None = None  # the last fit, also one judged not worth applying
        self._started: float | None = None  # on `clock`, when the collection began

    # -- what a part says about itself -------------------------------------------------------

    @abstractmethod
    def part_of(self, values: tyrn_client.CalibrationValues) -> Values:
        """The part of the board's calibration this flow changes."""

    @abstractmethod
    def write(self, client: tyrn_client.TYRNClient, values: Values) -> bool:
        """Writes the part; whether the board confirmed it within the time-out."""

    @abstractmethod
    def describe(self, values: Values) -> list[str]:
        """The part's values as lines."""

    @abstractmethod
    def reading(self, packet: tyrn_client.TYRNDataPacket) -> Vector:
        """What the fit takes from one packet."""

    @abstractmethod
    def fit(self, readings: Sequence[Vector]) -> FitT | str:
        """The fit of the readings, or why there is none."""

    @abstractmethod
    def plan(self) -> list[str]:
        """What the run will do, said once the board's calibration is kept."""

    @abstractmethod
    def instruction(self) -> str:
        """What the user does while the readings are collected."""

    def took(self, readings: Sequence[Vector]) -> None:
        """Readings just added: for a live measure of the collection."""

    def collecting(self) -> str:
        """What is said as the collection begins."""
        return f"Collecting for {self.duration:g} s: {self.instruction()}."

    # -- the driver's side -------------------------------------------------------------------

    def advance(self, client: tyrn_client.TYRNClient) -> None:
        """Does the step in hand (not COLLECT, nor DONE).

        A failed link raises OSError only from KEEP, when nothing was changed yet; later
        it ends the step like any other failure, and the kept part goes back.
        """
        if self.step is Step.KEEP:
            self._keep(client)
            return
        steps = {
            Step.RESET: self._reset,
            Step.FIT: lambda client: self._fit(),
            Step.APPLY: self._apply,
            Step.READ_BACK: self._read_back,
            Step.RESTORE: self._restore,
        }
        if self.step not in steps:
            raise RuntimeError(f"the calibration has no step to take while at '{self.step.value}'")
        try:
            steps[self.step](client)
        except OSError as error:
            self.link_failed(error)

    def begin_collecting(self) -> None:
        """Starts the collection's time; packets go to `add` from here on."""
        self._expect(Step.COLLECT)
        self.say(self.collecting())
        self._started = self.clock()

    def add(self, packets: Sequence[tyrn_client.TYRNDataPacket]) -> None:
        """Takes the readings of packets that came during the collection."""
        readings = [self.reading(packet) for packet in packets]
        self.readings.extend(readings)
        self.took(readings)

    def take(self, readings: Sequence[Vector], source: str) -> None:
        """The whole collection at once, from `source` rather than the board (a recording)."""
        self._expect(Step.COLLECT)
        if self._stopped():
            return
        self.readings.extend(readings)
        self.say(f"Took {len(self.readings)} readings from {source}.")
        self.step = Step.FIT

    def elapsed(self) -> float:
        """Seconds of collection so far, up to the duration."""
        if self._started is None:
            return 0.0
        return min(self.duration, self.clock() - self._started)

    def left(self) -> float:
        """Seconds of collection still to come (0 once it is over)."""
        return self.duration - self.elapsed()

    def end_collecting(self, failure: str | None = None) -> None:
        """Ends the collection, over or cut short; failure says why the readings could not
        all be taken."""
        self._expect(Step.COLLECT)
        if self._stopped():
            return
        if failure is not None:
            self.fail(failure)
            return
        self.say(f"Collected {len(self.readings)} readings.")
        self.step = Step.FIT

    def link_failed(self, error: OSError) -> None:
        """The step in hand could not reach the board (its link failed)."""
        if self.step is Step.RESTORE:
            self.say(f"Could not put the kept calibration back: {error}.")
            self._end(Outcome.NOT_RESTORED)
            return
        self.fail(f"The link to the board failed: {error}")

    def fail(self, reason: str) -> None:
        """Ends the run for `reason`, said; the kept part goes back next."""
        self._expect(Step.RESET, Step.COLLECT, Step.FIT, Step.APPLY, Step.READ_BACK)
        self.say(reason)
        self.reason = reason
        self.step = Step.RESTORE

    # -- the steps ---------------------------------------------------------------------------

    def _keep(self, client: tyrn_client.TYRNClient) -> None:
        values = client.get_calibration(timeout_seconds=self.timeout)
        if values is None:
            # Not said: the driver tells it as its failure, since nothing ever started.
            self._end(
                Outcome.UNCHANGED,
                f"the board did not send its calibration within {self.timeout:g} s; nothing was changed",
            )
            return
        self.kept = kept = self.part_of(values)
        reason = self.stop()
        if reason is not None:
            self.stopped = True
            self.say(reason, "Nothing was changed.")
            self._end(Outcome.UNCHANGED, reason)
            return
        self.say(
            f"The board's {self.PART} calibration, kept to be written back if anything goes wrong:",
            *self.describe(kept),
            *self.plan(),
            self.how_to_stop,
        )
        self.step = Step.RESET if self.RESETS else Step.COLLECT

    def _reset(self, client: tyrn_client.TYRNClient) -> None:
        assert self.kept is not None
        if self.write(client, self.NEUTRAL):
            if not self._stopped():
                self.step = Step.COLLECT
            return
        now = client.get_calibration(timeout_seconds=self.timeout)
        if now is not None and same_values(self.part_of(now), self.kept):
            unchanged = (
                f"The board refused the reset to neutral or did not confirm it within "
                f"{self.timeout:g} s; its calibration is unchanged."
            )
            self.say(unchanged)
            self._end(Outcome.UNCHANGED, unchanged)
            return
        self.fail(f"The board did not confirm the reset to neutral within {self.timeout:g} s.")

    def _fit(self) -> None:
        if self._stopped():
            return
        fit = self.fit(self.readings)
        if isinstance(fit, str):
            self.fail(fit)
            return
        self.fitted = fit
        self.say("Calibration result:", *self.describe(fit.values), *fit.report())
        refusal = fit.refusal()
        if refusal is not None:
            self.fail(refusal)
            return
        self.step = Step.APPLY

    def _apply(self, client: tyrn_client.TYRNClient) -> None:
        assert self.fitted is not None
        confirmed = self.write(client, self.fitted.values)
        if self._stopped():
            return
        if not confirmed:
            self.fail(f"The board refused the new calibration or did not confirm it within {self.timeout:g} s.")
            return
        self.step = Step.READ_BACK

    def _read_back(self, client: tyrn_client.TYRNClient) -> None:
        assert self.fitted is not None
        held = client.get_calibration(timeout_seconds=self.timeout)
        if self._stopped():
            return
        if held is None:
            self.fail(f"The board did not send its calibration back within {self.timeout:g} s.")
            return
        if not same_values(self.part_of(held), self.fitted.values):
            self.fail("The board holds another calibration than the one it confirmed.")
            return
        self.say(
            "The board accepted the calibration and now holds (read back):", *self.describe(self.part_of(held))
        )
        self._end(Outcome.APPLIED)

    def _restore(self, client: tyrn_client.TYRNClient) -> None:
        assert self.kept is not None
        kept = self.kept
        self.say("Writing the kept calibration back.")
        problem = None
        try:
            if not self.write(client, kept):
                problem = f"the board refused it or did not confirm it within {self.timeout:g} s"
            now = client.get_calibration(timeout_seconds=self.timeout)
        except OSError as error:
            problem, now = str(error), None
        if now is not None and same_values(self.part_of(now), kept):
            self.say("The board holds its previous calibration again (read back):", *self.describe(kept))
            self._end(Outcome.RESTORED)
            return
        if problem is None:
            problem = (
                f"the board did not send its calibration back within {self.timeout:g} s"
                if now is None
                else "the board holds another calibration"
            )
        self.say(f"Could not put the kept calibration back: {problem}. It was:", *self.describe(kept))
        self._end(Outcome.NOT_RESTORED)

    # -- bookkeeping -------------------------------------------------------------------------

    def _stopped(self) -> bool:
        """Asks the driver whether to stop; if so, ends the run for its reason."""
        reason = self.stop()
        if reason is None:
            return False
        self.stopped = True
        self.fail(reason)
        return True

    def _end(self, outcome: Outcome, reason: str | None = None) -> None:
        self.step = Step.DONE
        self.outcome = outcome
        if reason is not None:
            self.reason = reason

    def _expect(self, *steps: Step) -> None:
        if self.step not in steps:
            raise RuntimeError(f"the calibration cannot do that while at '{self.step.value}'")
