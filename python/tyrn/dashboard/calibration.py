"""The calibration buttons: the safe calibration flows of `tyrn calibrate` (`tyrn.calibration`),
the magnetometer's and with kind "imu" the IMU's, driven from the page.

Every step that talks to the board runs on the board thread as a job, and the readings
reach the flow through a tap on that thread, so only one thread at a time touches the flow;
the event loop sequences the jobs, waits out the collection and shows what the flow says, as
the command line would print it. Cancel on the page, and the end of the dashboard, set a
flag that the flow asks for after each exchange with the board, so the kept calibration
always goes back. Each change to the board's calibration is noted (`note`) for a recording
under way: its magnetometer readings change with it.
"""

from __future__ import annotations

import asyncio
import math
import threading
import time
from collections.abc import Awaitable, Callable, Iterable, Mapping, Sequence
from typing import Any, TypeVar

import tyrn_client

from .. import fieldcheck
from ..calibration import CalibrationFlow, ImuCalibration, MagnetometerCalibration, Outcome, Step
from ..calibration.imu import DEFAULT_FACE_SECONDS, DEFAULT_FACE_TIMEOUT_SECONDS
from ..calibration.magnetometer_fit import Fit
from ..extras import MissingExtra, require
from ..fieldcheck import Vector
from ..recording.standard import Level
from .board import BoardThread
from .server import CommandRefused, sentence

T = TypeVar("T")
# Where a collection stands: the readings so far, the magnetometer's sphere, the IMU's faces.
Snapshot = tuple[int, dict[str, Any] | None, str | None]
OnBoard = Callable[[Callable[[tyrn_client.TYRNClient], T]], Awaitable[T]]
Note = Callable[[str, Level], None]

MIN_DURATION, MAX_DURATION = 1.0, 600.0
PROGRESS_SECONDS = 0.25
SPHERE_POINTS = 400  # readings shown on the sphere
HOW_TO_STOP = "Cancel stops and puts the kept calibration back."


def duration_of(body: Mapping[str, Any]) -> float:
    value = body.get("duration")
    if (
        not isinstance(value, (int, float))
        or isinstance(value, bool)
        or not math.isfinite(value)
        or not MIN_DURATION <= value <= MAX_DURATION
    ):
        raise CommandRefused(f"The duration must be a number of seconds from {MIN_DURATION:g} to {MAX_DURATION:g}.")
    return float(value)


def flow_maker(body: Mapping[str, Any]) -> Callable[..., CalibrationFlow[Any]]:
    """What the start asks for: a flow of the kind it names, made from the time-out and the
    driver's say, stop, how_to_stop and clock."""
    kind = body.get("kind", "magnetometer")
    if kind == "imu":
        try:
            require("numpy", "imu", "The IMU calibration")
        except MissingExtra as missing:
            raise CommandRefused(str(missing)) from None
        return lambda timeout, **driver: ImuCalibration(
            timeout, DEFAULT_FACE_TIMEOUT_SECONDS, DEFAULT_FACE_SECONDS, **driver
        )
    if kind != "magnetometer":
        raise CommandRefused('The calibration is of the "magnetometer" or of the "imu".')
    duration = duration_of(body)
    return lambda timeout, **driver: MagnetometerCalibration(timeout, duration, **driver)


def sphere_view(label: str, directions: Sequence[Vector], regions: Iterable[int], share: float) -> dict[str, Any]:
    """What the page's sphere shows: a sample of the directions, the regions visited."""
    step = max(1, len(directions) // SPHERE_POINTS)
    return {
        "label": label,
        "points": [[round(value, 3) for value in point] for point in directions[::step]],
        "regions": sorted(regions),
        "share": share,
    }


class Calibration:
    """At most one calibration at a time; its progress and outcome go to `publish`."""

    def __init__(
        self,
        board: BoardThread,
        on_board: OnBoard[Any],
        publish: Callable[[dict[str, Any]], None],
        timeout: float,
        clock: Callable[[], float] = time.monotonic,
        note: Note = lambda text, level: None,
    ) -> None:
        self._board = board
        self._on_board = on_board
        self._publish = publish
        self._timeout = timeout
        self._clock = clock
        self._note = note
        self._task: asyncio.Task[None] | None = None
        self._cancelled = threading.Event()  # set on the loop, read on the board thread
        self._loop: asyncio.AbstractEventLoop | None = None
        self._lines: list[str] = []
        self._left: float | None = None  # seconds of collection left, while collecting
        self._collected = 0  # readings so far
        self._faces: str | None = None  # the IMU's faces done so far, while collecting
        self._kind = "magnetometer"  # of the last run
        self._sphere: dict[str, Any] | None = None
        self._ok: bool | None = None

    def running(self) -> bool:
        return self._task is not None and not self._task.done()

    # -- the page's commands --------------------------------------------------------------

    async def start(self, body: Mapping[str, Any]) -> Mapping[str, Any]:
        make = flow_maker(body)
        if self.running():
            raise CommandRefused("A calibration is already running.")
        self._loop = asyncio.get_running_loop()
        self._cancelled.clear()
        self._lines, self._left, self._collected, self._sphere, self._ok = [], None, 0, None, None
        self._faces = None
        self._kind = "imu" if body.get("kind") == "imu" else "magnetometer"
        self._task = asyncio.create_task(self._run(make))
        self._show()
        return {}

    async def cancel(self, body: Mapping[str, Any]) -> Mapping[str, Any]:
        if not self.running():
            raise CommandRefused("No calibration is running.")
        self._cancelled.set()
        return {}

    async def stop(self) -> None:
        """Cancels a running calibration and waits until the kept calibration is back."""
        if self._task is not None:
            self._cancelled.set()
            await self._task

    # -- what the page sees ----------------------------------------------------------------

    def _say(self, *lines: str) -> None:
        self._lines.extend(lines)
        self._show()

    def _say_from_board(self, *lines: str) -> None:
        # Posted before the job's result, so the lines come before the loop goes on.
        assert self._loop is not None
        self._loop.call_soon_threadsafe(self._say, *lines)

    def _show(self) -> None:
        progress = ""
        if self._left is not None and self._faces is not None:
            progress = self._faces
        elif self._left is not None:
            readings = self._collected
            # The coverage is the sphere's caption: one figure, not two that disagree.
            progress = f"{self._left:4.1f} s left, {readings} readings"
        self._publish(
            {
                "running": self._ok is None and self.running(),
                "kind": self._kind,
                "progress": progress,
                "lines": self._lines,
                "ok": self._ok,
                "sphere": self._sphere,
            }
        )

    def _stop_reason(self) -> str | None:
        return "Stopped from the page." if self._cancelled.is_set() else None

    # -- the run ---------------------------------------------------------------------------

    async def _run(self, make: Callable[..., CalibrationFlow[Any]]) -> None:
        flow = make(
            self._timeout, say=self._say_from_board, stop=self._stop_reason, how_to_stop=HOW_TO_STOP, clock=self._clock
        )
        ok = False
        try:
            ok = await self._drive(flow)
        except Exception as error:  # a fault must still leave the page with an answer
            self._say(f"The calibration failed: {error}")
        finally:
            self._left = None
            self._ok = ok
            self._show()

    async def _drive(self, flow: CalibrationFlow[Any]) -> bool:
        try:
            await self._on_board(flow.advance)
        except OSError as error:
            self._say(sentence(str(error)), "Nothing was changed.")
            return False
        if flow.kept is None:
            assert flow.reason is not None
            self._say(sentence(flow.reason))
            return False
        while flow.step is not Step.DONE:
            step = flow.step
            try:
                if step is Step.COLLECT:
                    await self._collect(flow)
                else:
                    await self._on_board(flow.advance)
            except OSError as error:  # the job never reached the client (the board went away)
                flow.link_failed(error)
            if step is Step.FIT and isinstance(flow, MagnetometerCalibration):
                self._show_fit(flow.fitted)
            if step is Step.RESET and flow.step is Step.COLLECT:
                self._note(f"calibration reset: {flow.PART} to neutral while readings are collected", Level.INFO)
        self._note_outcome(flow)
        return flow.outcome is Outcome.APPLIED

    def _note_outcome(self, flow: CalibrationFlow[Any]) -> None:
        """What the board's calibration ended as, briefly: the offsets, not the matrix."""
        if flow.outcome is Outcome.APPLIED and flow.fitted is not None:
            self._note(f"calibration applied: {flow.PART} {flow.describe(flow.fitted.values)[0].strip()}", Level.INFO)
        elif flow.outcome is Outcome.RESTORED and flow.kept is not None:
            self._note(f"calibration restored: {flow.PART} {flow.describe(flow.kept)[0].strip()}", Level.INFO)
        elif flow.outcome is Outcome.NOT_RESTORED:
            self._note(f"calibration not restored: the board's {flow.PART} calibration is unknown", Level.WARNING)

    def _show_fit(self, fit: Fit | None) -> None:
        """The sphere of the corrected readings, whose coverage is the judgement's figure
        (also when the fit is not applied: the page says the same coverage everywhere)."""
        if fit is None:
            return
        regions = [index for index in map(fieldcheck.region, fit.corrected) if index is not None]
        self._sphere = sphere_view("Corrected readings", fit.corrected, set(regions), fit.judgement.coverage)
        self._show()

    async def _collect(self, flow: CalibrationFlow[Any]) -> None:
        """Hands the flow the readings of its collection time; ends early when cancelled."""
        loop = asyncio.get_running_loop()
        failed: list[Exception] = []
        last = -math.inf

        def tap(packets: list[tyrn_client.TYRNDataPacket]) -> None:  # on the board thread
            nonlocal last
            flow.add(packets)
            now = self._clock()
            if now - last >= PROGRESS_SECONDS:
                last = now
                loop.call_soon_threadsafe(self._took, self._snapshot(flow))

        await self._on_board(lambda client: flow.begin_collecting())
        await asyncio.wrap_future(self._board.add_tap(tap, failed.append))
        try:
            while (left := flow.left()) > 0 and not self._cancelled.is_set() and not failed:
                self._left = left
                self._show()
                await asyncio.sleep(min(PROGRESS_SECONDS, left))
        finally:
            self._left = None
            await asyncio.wrap_future(self._board.remove_tap(tap))
        failure = f"The readings could not be taken: {failed[0]}" if failed else None
        snapshot = await self._on_board(lambda client: self._end_collecting(flow, failure))
        if snapshot is not None:
            self._took(snapshot)

    def _end_collecting(self, flow: CalibrationFlow[Any], failure: str | None) -> Snapshot | None:
        """On the board thread: ends the collection; where it stands, if it was not cut short."""
        flow.end_collecting(failure)
        return self._snapshot(flow) if flow.step is Step.FIT else None

    @staticmethod
    def _snapshot(flow: CalibrationFlow[Any]) -> Snapshot:
        """Where the collection stands; on the board thread, which alone touches the flow meanwhile."""
        if isinstance(flow, ImuCalibration):
            return len(flow.readings), None, flow.progress()
        assert isinstance(flow, MagnetometerCalibration)
        coverage = flow.coverage
        centre = coverage.centre or (0.0, 0.0, 0.0)
        step = max(1, len(flow.readings) // SPHERE_POINTS)
        directions = [(x - centre[0], y - centre[1], z - centre[2]) for x, y, z in flow.readings[::step]]
        share = coverage.share()
        label = "Calibration readings (about their fitted centre)"
        return len(flow.readings), sphere_view(label, directions, list(coverage.visited), share), None

    def _took(self, snapshot: Snapshot) -> None:
        self._collected, sphere, self._faces = snapshot
        if sphere is not None:
            self._sphere = sphere
        self._show()
