"""The calibration flow driven against a scripted board, without a link and without real time:
every way a run ends, what it says, and what the board holds afterwards."""

from __future__ import annotations

import json
import math
from types import SimpleNamespace

import pytest

from test_sphere import sphere
from tyrn.calibration import ImuCalibration, MagnetometerCalibration, Outcome, Step, result
from tyrn.calibration.imu_faces import FACES, face_reading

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
        return [self.packet(reading) for reading in batch]

    def packet(self, reading) -> SimpleNamespace:
        fields = ("magnetic_field_x_microteslas", "magnetic_field_y_microteslas", "magnetic_field_z_microteslas")
        return SimpleNamespace(**dict(zip(fields, reading)))


class ScriptedImuBoard(ScriptedBoard):
    """The scripted board of an IMU calibration: its readings are raw (acceleration, rate)
    pairs at 100 Hz, ten a poll, as the clock moves on by a poll's time."""

    def __init__(self, clock: Clock, readings: list, script: dict) -> None:
        super().__init__(clock, readings, script)
        self.held = IMU_KEPT
        self.sent = 0

    def get_calibration(self, timeout_seconds: float) -> object:
        self.reads += 1
        self._answer(f"read {self.reads}")
        names = ("accelerometer_offsets", "accelerometer_scale_matrix", "gyroscope_offsets", "gyroscope_scale_matrix")
        return SimpleNamespace(**{f"imu_{name}": list(values) for name, values in zip(names, self.held)})

    def set_imu_calibration(self, *values, timeout_seconds: float) -> bool:
        self.writes += 1
        answer = self._answer(f"write {self.writes}")
        self.held = tuple(list(array) for array in values)
        return answer is None

    def packet(self, reading) -> SimpleNamespace:
        acceleration, rate = reading
        self.sent += 1
        return SimpleNamespace(
            timestamp_seconds=(self.sent - 1) / 100.0,
            **dict(zip(("raw_acceleration_x_gs", "raw_acceleration_y_gs", "raw_acceleration_z_gs"), acceleration)),
            **dict(zip(("raw_angular_rate_x_deg_per_s", "raw_angular_rate_y_deg_per_s",
                        "raw_angular_rate_z_deg_per_s"), rate)),
        )


IMU_KEPT = ([0.0] * 3, [1.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 1.0], [0.1, 0.2, 0.3], [1.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 2.0])


def faces_lying(seconds_each: float, faces: tuple[str, ...]) -> list:
    """An accelerometer off by 0.03 g on x lying still on each face in turn, then on the last one."""
    readings = []
    for face in faces:
        x, y, z = face_reading(face)
        readings += [((x + 0.03, y, z), (0.5, 0.0, 0.0))] * int(seconds_each * 100)
    return readings + [readings[-1]] * 100_000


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
    drive(flow, board)
    return flow, board, said


def drive(flow, board: ScriptedBoard) -> None:
    """Takes the flow to its end, collecting until it has enough or the board stops it."""
    while flow.step is not Step.DONE:
        if flow.step is not Step.COLLECT:
            flow.advance(board)
            continue
        flow.begin_collecting()
        while flow.left() > 0 and not board.stopping:
            flow.add(board.get_data_packets())
        flow.end_collecting()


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


# (script: where the driver stops, what the board holds after, writes it received)
IMU_STOPS = {
    "before the reset": ({"stop": "read 1"}, Outcome.UNCHANGED, 0),
    "after the reset": ({"stop": "write 1"}, Outcome.RESTORED, 2),
    "while collecting": ({"stop": "collect"}, Outcome.RESTORED, 2),
    "once the fit is written": ({"stop": "write 2"}, Outcome.RESTORED, 3),
    "once the fit is read back": ({"stop": "read 2"}, Outcome.RESTORED, 3),
}


@pytest.mark.parametrize(("script", "outcome", "writes"), IMU_STOPS.values(), ids=IMU_STOPS.keys())
def test_an_imu_run_stopped_at_any_step_leaves_the_board_with_its_calibration(script, outcome, writes):
    pytest.importorskip("numpy")
    clock = Clock()
    board = ScriptedImuBoard(clock, faces_lying(2.0, FACES), script)
    said: list[str] = []
    flow = ImuCalibration(
        0.5, 10.0, 1.0, say=lambda *lines: said.extend(lines),
        stop=lambda: "Stopped." if board.stopping else None, how_to_stop="", clock=clock,
    )
    drive(flow, board)
    assert (flow.outcome, flow.stopped, flow.reason) == (outcome, True, "Stopped.")
    assert board.writes == writes and board.held == IMU_KEPT
    assert said.count("Stopped.") == 1
