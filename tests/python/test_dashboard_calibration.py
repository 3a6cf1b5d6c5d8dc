"""The dashboard's calibration button against a scripted board on a fake clock: what the page
is told for each way a run ends, also when the board thread loses the board between steps."""

from __future__ import annotations

import asyncio
from concurrent.futures import Future
from typing import Any

import pytest

pytest.importorskip("aiohttp", reason="the dashboard extra is not installed")

from tyrn.dashboard.board import NotConnected  # noqa: E402
from tyrn.dashboard.calibration import Calibration  # noqa: E402
from tyrn.recording.standard import Level  # noqa: E402

from test_calibration_flow import STRETCHED, Clock, ScriptedBoard  # noqa: E402


def done() -> Future[None]:
    future: Future[None] = Future()
    future.set_result(None)
    return future


class BoardThread:
    """Runs the jobs at once on the loop, and feeds each tap a poll of the board per turn of
    the loop until it is removed. `gone(board)` says when the board thread has lost the board."""

    def __init__(self, board: ScriptedBoard, gone, on_batch) -> None:
        self.board = board
        self.gone = gone
        self.on_batch = on_batch
        self.taps: set[Any] = set()
        self.feeding: list[asyncio.Task[None]] = []

    async def on_board(self, job):
        if self.gone(self.board):
            raise NotConnected("the board is not connected")
        return job(self.board)

    def add_tap(self, tap, failed) -> Future[None]:
        self.taps.add(tap)
        self.feeding.append(asyncio.get_running_loop().create_task(self._feed(tap)))
        return done()

    def remove_tap(self, tap) -> Future[None]:
        self.taps.discard(tap)
        return done()

    async def _feed(self, tap) -> None:
        batches = 0
        while tap in self.taps:
            tap(self.board.get_data_packets())
            batches += 1
            await self.on_batch(batches)
            await asyncio.sleep(0)


async def run_calibration(
    script: dict, gone=None, cancel_at: int | None = None, note=lambda text, level: None
) -> tuple[dict, ScriptedBoard]:
    """The page's last state after one run of the button, and the board; `note` is told of
    each change to the board's calibration."""
    clock = Clock()
    board = ScriptedBoard(clock, STRETCHED, script)
    states: list[dict[str, Any]] = []
    ended = asyncio.Event()

    def publish(state: dict[str, Any]) -> None:
        states.append(state)
        if state["ok"] is not None:
            ended.set()

    async def on_batch(batches: int) -> None:
        if batches == cancel_at:
            await calibration.cancel({})

    thread = BoardThread(board, gone or (lambda board: False), on_batch)
    calibration = Calibration(thread, thread.on_board, publish, timeout=0.5, clock=clock, note=note)
    await calibration.start({"duration": 3})
    await ended.wait()
    await asyncio.gather(*thread.feeding)
    return states[-1], board


def calibrate(script: dict, gone=None, cancel_at: int | None = None, note=lambda text, level: None) -> tuple[dict, ScriptedBoard]:
    return asyncio.run(run_calibration(script, gone, cancel_at, note))


KEPT_LINES = [
    "The board holds its previous calibration again (read back):",
    "  b = [1.500000, -2.250000, 3.000000]",
    "  A = [1.250000, 0.000000, 0.000000; 0.000000, 0.750000, 0.000000; 0.000000, 0.000000, 1.000000]",
]
RESET = ("calibration reset: magnetometer to neutral while readings are collected", Level.INFO)
# (script, when the board thread loses the board, the batch after which the page cancels,
#  the lines the page ends with, the changes to the board's calibration noted for a recording)
RUNS = {
    "calibration not sent": (
        {"read 1": "nothing"}, None, None,
        ["The board did not send its calibration within 0.5 s; nothing was changed."], [],
    ),
    "board gone before the start": (
        {}, lambda board: True, None, ["The board is not connected.", "Nothing was changed."], [],
    ),
    "cancelled while collecting": (
        {}, None, 3, ["Stopped from the page.", "Writing the kept calibration back.", *KEPT_LINES],
        [RESET, ("calibration restored: magnetometer b = [1.500000, -2.250000, 3.000000]", Level.INFO)],
    ),
    "board gone once the fit is written": (
        {}, lambda board: board.writes == 2, None,
        ["The link to the board failed: the board is not connected",
         "Could not put the kept calibration back: the board is not connected."],
        [RESET, ("calibration not restored: the board's magnetometer calibration is unknown", Level.WARNING)],
    ),
}  # fmt: skip


@pytest.mark.parametrize(("script", "gone", "cancel_at", "ending", "noted"), RUNS.values(), ids=RUNS.keys())
def test_the_page_is_told_how_a_failed_run_ended(script, gone, cancel_at, ending, noted):
    notes: list[tuple[str, Level]] = []
    state, board = calibrate(script, gone, cancel_at, lambda text, level: notes.append((text, level)))
    assert state["ok"] is False and state["running"] is False
    said = state["lines"]
    assert said[-len(ending):] == ending
    assert said.count("Writing the kept calibration back.") == ("Writing the kept calibration back." in ending)
    assert notes == noted


def test_a_good_run_shows_the_corrected_readings_and_the_result():
    state, board = calibrate({})
    assert state["ok"] is True and state["progress"] == ""
    said = state["lines"]
    assert said[6] == "Collecting for 3 s: turn the board slowly through every orientation."
    assert said[7] == "Collected 300 readings."  # all the board had: the fake clock runs faster
    assert said[-3] == "The board accepted the calibration and now holds (read back):"
    assert state["sphere"]["label"] == "Corrected readings" and state["sphere"]["share"] == 1.0
    assert board.writes == 2
