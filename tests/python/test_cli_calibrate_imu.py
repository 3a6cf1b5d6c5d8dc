"""`tyrn calibrate --imu` against the simulated board with its known IMU errors, its faces
turned on command: a good run recovers the errors, and every way a run fails or is stopped
leaves the board with the calibration it had."""

from __future__ import annotations

import re
import select
import signal
import subprocess
import sys
from collections.abc import Callable

import pytest

import tyrn_client
from conftest import needs_sim
from tyrn.sim import Simulator

pytest.importorskip("numpy")

KEPT = (
    [0.01, 0.02, -0.03],
    [1.02, 0.0, 0.0, 0.0, 0.98, 0.0, 0.0, 0.0, 1.0],
    [0.25, -0.5, 0.75],
    [1.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 0.5],
)
RESTORED = "The board holds its previous calibration again (read back):"
FAST = ("--face-seconds", "1", "--timeout", "1")


def write_kept_calibration(port: str) -> None:
    """Gives the board an IMU calibration of its own, which the command must never lose."""
    with tyrn_client.TYRNClient(port) as client:
        assert client.set_imu_calibration(*KEPT, timeout_seconds=5.0)


def imu_calibration(report: dict) -> tuple[list[float], ...]:
    calibration = report["calibration"]
    return tuple(
        calibration[f"imu_{name}"]
        for name in ("accelerometer_offsets", "accelerometer_scale_matrix", "gyroscope_offsets", "gyroscope_scale_matrix")
    )


def run_turning_faces(
    sim: Simulator, *args: str, on_line: Callable[[str, subprocess.Popen[str]], None] | None = None
) -> tuple[int, list[str]]:
    """Runs the command, turning the board onto its next face whenever one is done (the
    command says so), and `on_line` for every line; its exit status and lines."""
    process = subprocess.Popen(
        [sys.executable, "-m", "tyrn", "calibrate", sim.port, "--imu", *args],
        stdout=subprocess.PIPE,
        stderr=subprocess.PIPE,
        text=True,
    )
    lines: list[str] = []
    try:
        while True:
            ready, _, _ = select.select([process.stdout], [], [], 60)
            assert ready, f"the command went quiet: {lines}"
            line = process.stdout.readline()
            if not line:
                break
            lines.append(line.rstrip("\n"))
            if lines[-1].startswith("Face ") and " done (" in lines[-1]:
                sim.next_face()
            if on_line is not None:
                on_line(lines[-1], process)
        process.wait(timeout=60)
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
    return process.returncode, lines


@needs_sim
def test_a_good_run_recovers_the_simulators_imu_errors():
    with Simulator(profile="faces", frequency=200) as sim:
        write_kept_calibration(sim.port)
        status, lines = run_turning_faces(sim, *FAST)
        report = sim.status()
    assert status == 0, "\n".join(lines)
    assert [line.split(" done")[0] for line in lines if line.startswith("Face ")] == [
        "Face +Z up", "Face -Z up", "Face +X up", "Face -X up", "Face +Y up", "Face -Y up"
    ]
    residual = next(line for line in lines if line.startswith("Residual of |g|"))
    before, after = map(float, re.findall(r"([\d.]+) mg", residual))
    assert after * 10 <= before, residual

    np = pytest.importorskip("numpy")
    truth = report["imu_errors"]
    offsets, matrix, gyro_offsets, gyro_matrix = imu_calibration(report)
    # Tolerances: the noise and the bias's wander over a few seconds of each face are far
    # below these; a fit that is off in any one term is far above.
    assert offsets == pytest.approx(truth["accelerometer_offsets_now_gs"], abs=0.002)
    recovered = np.array(matrix).reshape(3, 3) @ np.array(truth["accelerometer_matrix"]).reshape(3, 3)
    assert recovered == pytest.approx(np.eye(3), abs=0.002)
    assert gyro_offsets == pytest.approx(truth["gyroscope_offsets_now_deg_per_s"], abs=0.05)
    assert gyro_matrix == KEPT[3]  # a board at rest cannot show it, so it stays
    assert report["commands"]["7"] == 3  # the kept one, the reset, the fit


def stop_once_a_face_is_done(line: str, process: subprocess.Popen[str]) -> None:
    if line.startswith("Face +Z up done"):
        process.send_signal(signal.SIGINT)


# (simulator faults, command options, how the test acts on the lines, exit status, a line
#  the command prints, calibration writes the board received)
FAILURES = {
    "stopped by Ctrl-C while collecting": (
        (), FAST, stop_once_a_face_is_done, 130, "Stopped by Ctrl-C.", 3,
    ),
    "the fit never confirmed": (
        ("--never-answer", "7:3"), FAST, None, 1,
        "The board refused the new calibration or did not confirm it within 1 s.", 4,
    ),
    "the reset never confirmed": (
        ("--never-answer", "7:2"), FAST, None, 1,
        "The board refused the reset to neutral or did not confirm it within 1 s; its calibration is unchanged.", 2,
    ),
    "a face never reached": (
        (), (*FAST, "--face-timeout", "2"), "stay", 1,
        "No new face came within 2 s; still missing: -Z up, +X up, -X up, +Y up, -Y up. Lay the board still on each face.",
        3,
    ),
}


@needs_sim
@pytest.mark.parametrize(
    ("faults", "options", "act", "exit_status", "message", "writes"), FAILURES.values(), ids=FAILURES.keys()
)
def test_a_failed_or_stopped_run_leaves_the_board_with_the_calibration_it_had(
    faults, options, act, exit_status, message, writes
):
    with Simulator(profile="faces", frequency=200, extra_args=faults) as sim:
        write_kept_calibration(sim.port)
        if act == "stay":  # the board is never turned: only its first face is ever done
            sim.next_face = lambda: None  # type: ignore[method-assign]
        status, lines = run_turning_faces(sim, *options, on_line=None if act == "stay" else act)
        report = sim.status()
    assert status == exit_status, "\n".join(lines)
    assert message in lines, "\n".join(lines)
    assert report["commands"]["7"] == writes
    assert imu_calibration(report) == KEPT
    if writes > 2:  # the board was changed, so the kept calibration went back
        assert lines[-6:-4] == ["Writing the kept calibration back.", RESTORED]
    assert not any(line.startswith("The board accepted") for line in lines)


@needs_sim
@pytest.mark.parametrize(
    ("options", "error"),
    [
        (("--plot", "x.png"), "tyrn: --plot shows a magnetometer calibration; it does not go with --imu\n"),
        (("--face-timeout", "2", "--face-seconds", "3"), "tyrn: --face-timeout must be longer than --face-seconds\n"),
    ],
)
def test_options_that_do_not_fit_are_refused_before_the_board_is_touched(options, error):
    with Simulator() as sim:
        result = subprocess.run(
            [sys.executable, "-m", "tyrn", "calibrate", sim.port, "--imu", *options], capture_output=True, text=True, timeout=60
        )
        report = sim.status()
    assert (result.returncode, result.stderr) == (1, error)
    assert report["commands"] == {}
