"""The calibration flow driven against a scripted board, without a link and without real time:
every way a run ends, what it says, and what the board holds afterwards."""

from __future__ import annotations

import json
import math
from types import SimpleNamespace

import pytest

from test_sphere import sphere
from tyrn.calibration import MagnetometerCalibration, Outcome, Step, result

KEPT = ([1.5, -2.25, 3.0], [1.25, 0.0, 0.0, 0.0, 0.75, 0.0, 0.0, 0.0, 1.0])
NEUTRAL = ([0.0] * 3, [1.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 1.0])
OTHER = ([9.0] * 3, [2.0, 0.0, 0.0, 0.0, 2.0, 0.0, 0.0, 0.0, 2.0])
HARD_IRON = (12.0, -8.0, 5.0)
# A field stretched along x around a hard-iron offset: a fit makes it clearly more uniform.
STRETCHED = [(1.2 * x + HARD_IRON[0], y + HARD_IRON[1], z + HARD_IRON[2]) for x, y, z in sphere(300)]
DURATION = 3.0
POLL_SECONDS = 0.1


class Clock:
    def __init__(self) -> None:
        self.now = 100.0

    def __call__(self) -> float:
        return self.now


class ScriptedBoard:
    """Answers the flow's requests as a board would, but for the answers the script names:
    'read N' (the N-th calibration request) as 'nothing', 'other' or an OSError; 'write N'
    as 'refuse', 'silent' (takes it without confirming) or an OSError. 'stop' names the
    request ('read N', 'write N') after which the driver wants the run to end, or 'collect'.
    Each poll for packets takes POLL_SECONDS of the clock and brings the next readings."""

    def __init__(self, clock: Clock, readings: list, script: dict) -> None:
        self.clock = clock
        self.readings = list(readings)
        self.script = script
        self.held = KEPT
        self.reads = 0
        self.writes = 0
        self.stopping = False

    def _answer(self, request: str) -> object:
        if self.script.get("stop") == request:
            self.stopping = True
        answer = self.script.get(request)
        if isinstance(answer, OSError):
            raise answer
        return answer

    def get_calibration(self, timeout_seconds: float) -> object:
        self.reads += 1
        answer = self._answer(f"read {self.reads}")
        if answer == "nothing":
            return None
        offsets, matrix = OTHER if answer == "other" else self.held
        return SimpleNamespace(magnetometer_offsets=list(offsets), magnetometer_scale_matrix=list(matrix))

    def set_magnetometer_calibration(self, offsets, matrix, timeout_seconds: float) -> bool:
        self.writes += 1
        answer = self._answer(f"write {self.writes}")
        if answer != "refuse":
            self.held = (list(offsets), list(matrix))
        return answer is None

    def get_data_packets(self, block: bool = False) -> list:
        self.clock.now += POLL_SECONDS
        if self.script.get("stop") == "collect" and self.clock.now > 101.0:
            self.stopping = True
        batch, self.readings = self.readings[:10], self.readings[10:]
        fields = ("magnetic_field_x_microteslas", "magnetic_field_y_microteslas", "magnetic_field_z_microteslas")
        return [SimpleNamespace(**dict(zip(fields, reading))) for reading in batch]


def new_flow(clock: Clock, said: list[str], stop=lambda: None) -> MagnetometerCalibration:
    return MagnetometerCalibration(
        0.5, DURATION, say=lambda *lines: said.extend(lines), stop=stop, how_to_stop="Stop to put it back.", clock=clock
    )


def run(script: dict, readings: list = STRETCHED) -> tuple[MagnetometerCalibration, ScriptedBoard, list[str]]:
    """Drives a whole run as the command line does, on one thread."""
    clock = Clock()
    board = ScriptedBoard(clock, readings, script)
    said: list[str] = []
    flow = new_flow(clock, said, stop=lambda: "Stopped." if board.stopping else None)
    while flow.step is not Step.DONE:
        if flow.step is not Step.COLLECT:
            flow.advance(board)
            continue
        flow.begin_collecting()
        while flow.left() > 0 and not board.stopping:
            flow.add(board.get_data_packets())
        flow.end_collecting()
    return flow, board, said


def test_a_good_run_applies_the_fit_and_reads_it_back():
    flow, board, said = run({})
    assert (flow.outcome, flow.reason, flow.stopped) == (Outcome.APPLIED, None, False)
    assert board.writes == 2 and board.reads == 2  # the reset and the fit; keep and read back
    assert board.held == tuple(map(list, flow.fitted.values))
    assert flow.fitted.offsets == pytest.approx(HARD_IRON, abs=1e-3)
    assert said[0] == "The board's magnetometer calibration, kept to be written back if anything goes wrong:"
    assert said[1] == "  b = [1.500000, -2.250000, 3.000000]"
    assert said[5:7] == ["Stop to put it back.", "Collecting for 3 s: turn the board slowly through every orientation."]
    # 3 s of polls of 10 readings each, 0.1 s apart.
    assert said[7] == "Collected 300 readings." and len(flow.readings) == 300
    assert said[8] == "Calibration result:" and said[-3] == "The board accepted the calibration and now holds (read back):"
    assert said[-2:] == said[9:11]
    assert flow.coverage.share() == 1.0


RESTORED = "The board holds its previous calibration again (read back):"
TOO_FEW = "Too few readings (5) to fit a calibration: at least 10 are needed."
NOT_UNIFORM = "The correction does not make the field's length more uniform, so it is not applied."

# (script, readings, outcome, whether the driver's stop ended it, the reason, writes the board
#  received, what the board holds after)
ENDINGS = {
    "calibration not sent": (
        {"read 1": "nothing"}, STRETCHED, Outcome.UNCHANGED, False,
        "the board did not send its calibration within 0.5 s; nothing was changed", 0, KEPT,
    ),
    "stopped before the reset": (
        {"stop": "read 1"}, STRETCHED, Outcome.UNCHANGED, True, "Stopped.", 0, KEPT,
    ),
    "reset refused, nothing changed": (
        {"write 1": "refuse"}, STRETCHED, Outcome.UNCHANGED, False,
        "The board refused the reset to neutral or did not confirm it within 0.5 s; its calibration is unchanged.",
        1, KEPT,
    ),
    "reset taken but not confirmed": (
        {"write 1": "silent"}, STRETCHED, Outcome.RESTORED, False,
        "The board did not confirm the reset to neutral within 0.5 s.", 2, KEPT,
    ),
    "stopped after the reset": (
        {"stop": "write 1"}, STRETCHED, Outcome.RESTORED, True, "Stopped.", 2, KEPT,
    ),
    "stopped while collecting": (
        {"stop": "collect"}, STRETCHED, Outcome.RESTORED, True, "Stopped.", 2, KEPT,
    ),
    "too few readings": (
        {}, STRETCHED[:5], Outcome.RESTORED, False, TOO_FEW, 2, KEPT,
    ),
    "no centre": (
        {}, [(1.0, 2.0, 3.0)] * 50, Outcome.RESTORED, False,
        "The readings could not be fitted: they do not lie around a centre.", 2, KEPT,
    ),
    "fit not more uniform": (
        {}, sphere(300), Outcome.RESTORED, False, NOT_UNIFORM, 2, KEPT,
    ),
    "fit refused": (
        {"write 2": "refuse"}, STRETCHED, Outcome.RESTORED, False,
        "The board refused the new calibration or did not confirm it within 0.5 s.", 3, KEPT,
    ),
    # The stop comes first: after the exchange, before its answer is looked at.
    "stopped while the fit is refused": (
        {"write 2": "refuse", "stop": "write 2"}, STRETCHED, Outcome.RESTORED, True, "Stopped.", 3, KEPT,
    ),
    "fit not read back": (
        {"read 2": "nothing"}, STRETCHED, Outcome.RESTORED, False,
        "The board did not send its calibration back within 0.5 s.", 3, KEPT,
    ),
    "another calibration read back": (
        {"read 2": "other"}, STRETCHED, Outcome.RESTORED, False,
        "The board holds another calibration than the one it confirmed.", 3, KEPT,
    ),
    "link failed while applying": (
        {"write 2": OSError("the port went away")}, STRETCHED, Outcome.RESTORED, False,
        "The link to the board failed: the port went away", 3, KEPT,
    ),
    "kept calibration refused": (
        {"write 2": "refuse", "write 3": "refuse"}, STRETCHED, Outcome.NOT_RESTORED, False,
        "The board refused the new calibration or did not confirm it within 0.5 s.", 3, NEUTRAL,
    ),
    "link failed while restoring": (
        {"write 2": "refuse", "write 3": OSError("the port went away")}, STRETCHED, Outcome.NOT_RESTORED, False,
        "The board refused the new calibration or did not confirm it within 0.5 s.", 3, NEUTRAL,
    ),
}


@pytest.mark.parametrize(
    ("script", "readings", "outcome", "stopped", "reason", "writes", "held"), ENDINGS.values(), ids=ENDINGS.keys()
)
def test_every_ending_says_why_and_leaves_the_board_with_its_calibration_where_it_can(
    script, readings, outcome, stopped, reason, writes, held
):
    flow, board, said = run(script, readings)
    assert (flow.outcome, flow.stopped, flow.reason) == (outcome, stopped, reason)
    assert board.writes == writes
    assert board.held == held
    if flow.kept is None:
        assert said == []  # nothing started: the driver tells the failure its own way
    elif outcome is Outcome.UNCHANGED:
        assert reason in said and "Writing the kept calibration back." not in said
        assert stopped == (said[-1] == "Nothing was changed.")
    else:
        assert reason in said
        restoring = said.index("Writing the kept calibration back.")
        assert said.index(reason) < restoring
        last = said[restoring + 1]
        assert (last == RESTORED) == (outcome is Outcome.RESTORED)
        assert said[-2:] == ["  b = [1.500000, -2.250000, 3.000000]", "  A = [1.250000, 0.000000, 0.000000; "
                             "0.000000, 0.750000, 0.000000; 0.000000, 0.000000, 1.000000]"]


def test_a_fit_not_worth_applying_is_still_there_to_show():
    flow, _, said = run({}, sphere(300))
    assert flow.fitted is not None and flow.fitted.judgement.readings == 300
    assert said.index("Calibration result:") < said.index(NOT_UNIFORM)


def test_a_step_the_board_thread_could_not_run_ends_the_run_as_a_failed_link():
    """The dashboard's jobs can fail before they reach the client (the board went away)."""
    clock = Clock()
    said: list[str] = []
    flow = new_flow(clock, said)
    flow.advance(ScriptedBoard(clock, STRETCHED, {}))
    flow.link_failed(OSError("not connected"))
    assert (flow.step, said[-1]) == (Step.RESTORE, "The link to the board failed: not connected")
    flow.link_failed(OSError("not connected"))
    assert (flow.step, flow.outcome) == (Step.DONE, Outcome.NOT_RESTORED)
    assert said[-1] == "Could not put the kept calibration back: not connected."
    assert flow.reason == "The link to the board failed: not connected"


def test_the_collection_runs_on_the_flows_clock():
    clock = Clock()
    flow = new_flow(clock, [])
    flow.step = Step.COLLECT
    assert (flow.elapsed(), flow.left()) == (0.0, DURATION)  # not begun: the whole time is left
    flow.begin_collecting()
    clock.now += 1.25
    assert (flow.elapsed(), flow.left()) == (1.25, DURATION - 1.25)
    clock.now += 10
    assert (flow.elapsed(), flow.left()) == (DURATION, 0.0)


@pytest.mark.parametrize(
    "misuse",
    [
        lambda flow, board: flow.begin_collecting(),  # before the reset
        lambda flow, board: flow.end_collecting(),
        lambda flow, board: (flow.advance(board), flow.advance(board), flow.advance(board)),  # COLLECT is the driver's
    ],
)
def test_a_step_out_of_turn_is_refused_and_changes_nothing(misuse):
    clock = Clock()
    board = ScriptedBoard(clock, STRETCHED, {})
    flow = new_flow(clock, [])
    with pytest.raises(RuntimeError, match="^the calibration "):
        misuse(flow, board)
    assert board.held in (KEPT, NEUTRAL) and flow.outcome is None


@pytest.mark.parametrize("script, readings", [(row[0], row[1]) for row in ENDINGS.values()] + [({}, STRETCHED)], ids=[*ENDINGS, "applied"])
def test_the_json_result_of_every_ending_is_what_the_flow_says(script, readings):
    flow, _, _ = run(script, readings)
    shown = json.loads(result.of_flow(flow).json_text())
    assert (shown["part"], shown["outcome"], shown["reason"]) == ("magnetometer", flow.outcome.value, flow.reason)
    if flow.fitted is None:
        assert "magnetometer_offsets" not in shown and shown["judgement"] == {}
    else:
        assert (shown["magnetometer_offsets"], shown["magnetometer_scale_matrix"]) == tuple(map(list, flow.fitted.values))
        assert shown["judgement"]["readings"] == flow.fitted.judgement.readings
    assert shown.get("kept") == (None if flow.kept is None else dict(zip(MagnetometerCalibration.VALUE_NAMES, KEPT)))


def test_a_kept_nan_is_null_in_the_json():
    clock = Clock()
    flow = new_flow(clock, [])
    board = ScriptedBoard(clock, STRETCHED, {"read 1": "nothing"})
    flow.advance(board)  # nothing kept: ends unchanged
    flow.kept = ([math.nan, 0.0, 0.0], NEUTRAL[1])  # as a board holding a NaN would have given
    assert json.loads(result.of_flow(flow).json_text())["kept"]["magnetometer_offsets"] == [None, 0.0, 0.0]
