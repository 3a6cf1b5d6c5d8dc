"""The dashboard's calibration button against a scripted board on a fake clock: what the page
is told for each way a run ends, also when the board thread loses the board between steps."""

from __future__ import annotations

import asyncio
import re
from concurrent.futures import Future
from typing import Any

import pytest

pytest.importorskip("aiohttp", reason="the dashboard extra is not installed")

from tyrn.dashboard.board import NotConnected  # noqa: E402
from tyrn.dashboard.server import CommandRefused  # noqa: E402
from tyrn.dashboard.calibration import Calibration  # noqa: E402
from tyrn.recording.standard import Level  # noqa: E402

from test_calibration_flow import (  # noqa: E402
    FACES,
    IMU_KEPT,
    STRETCHED,
    Clock,
    ScriptedBoard,
    ScriptedImuBoard,
    faces_lying,
)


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
    script: dict, gone=None, cancel_at: int | None = None, note=lambda text, level: None,
    body=None, board_class=ScriptedBoard, readings=STRETCHED,
) -> tuple[dict, ScriptedBoard, list[dict]]:
    """The page's last state after one run of the button, the board, and every state; `note` is
    told of each change to the board's calibration."""
    clock = Clock()
    board = board_class(clock, readings, script)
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
    await calibration.start(body or {"duration": 3})
    await ended.wait()
    await asyncio.gather(*thread.feeding)
    return states[-1], board, states


def calibrate(script: dict, gone=None, cancel_at: int | None = None, note=lambda text, level: None,
              **kwargs: Any) -> tuple[dict, ScriptedBoard, list[dict]]:
    return asyncio.run(run_calibration(script, gone, cancel_at, note, **kwargs))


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
    state, board, _ = calibrate(script, gone, cancel_at, lambda text, level: notes.append((text, level)))
    assert state["ok"] is False and state["running"] is False
    said = state["lines"]
    assert said[-len(ending):] == ending
    assert said.count("Writing the kept calibration back.") == ("Writing the kept calibration back." in ending)
    assert notes == noted


def test_a_good_run_shows_the_corrected_readings_and_the_result():
    state, board, _ = calibrate({})
    assert state["ok"] is True and state["progress"] == ""
    said = state["lines"]
    assert said[6] == "Collecting for 3 s: turn the board slowly through every orientation."
    assert said[7] == "Collected 300 readings."  # all the board had: the fake clock runs faster
    assert said[-3] == "The board accepted the calibration and now holds (read back):"
    assert state["sphere"]["label"] == "Corrected readings" and state["sphere"]["share"] == 1.0
    assert board.writes == 2


def test_the_imu_button_runs_the_imu_calibration_showing_the_faces_done():
    pytest.importorskip("numpy")
    state, board, states = calibrate({}, body={"kind": "imu"}, board_class=ScriptedImuBoard,
                                     readings=faces_lying(4.0, FACES))
    assert state["ok"] is True and state["kind"] == "imu", state["lines"]
    assert [line for line in state["lines"] if line.startswith("Face ")][-1] == "Face -Y up done (6 of 6)."
    shown = [s["progress"] for s in states]
    assert any(text.startswith("2 of 6 faces done (+Z up, -Z up); ") for text in shown)
    assert board.held[0] == pytest.approx([0.03, 0.0, 0.0], abs=1e-6)
    assert board.held[2] == pytest.approx([0.5, 0.0, 0.0]) and board.held[3] == IMU_KEPT[3]


def test_an_imu_run_whose_face_never_comes_puts_the_kept_calibration_back():
    pytest.importorskip("numpy")
    state, board, _ = calibrate({}, body={"kind": "imu"}, board_class=ScriptedImuBoard,
                                readings=faces_lying(4.0, FACES[:2]))
    assert state["ok"] is False
    assert "No new face came within 60 s; still missing: +X up, -X up, +Y up, -Y up. Lay the board still on each face." in state["lines"]
    assert board.held == IMU_KEPT and board.writes == 2


@pytest.mark.parametrize(("body", "refusal"), [
    ({"kind": "gyro"}, 'The calibration is of the "magnetometer" or of the "imu".'),
    ({"kind": "magnetometer"}, "The duration must be a number of seconds from 1 to 600."),
])
def test_a_start_of_an_unknown_kind_is_refused(body, refusal):
    with pytest.raises(CommandRefused, match=re.escape(refusal)):
        asyncio.run(Calibration(None, None, lambda state: None, timeout=0.5).start(body))
