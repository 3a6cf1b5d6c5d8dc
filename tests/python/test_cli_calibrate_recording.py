"""`tyrn calibrate --from FILE.mcap`: the live command's fit from a recording (taken back to raw
readings through the calibration it was made with), the gyroscope's offsets where the board
lay still, and --apply with the live command's keep/restore safety; --json for scripts."""

from __future__ import annotations

import json
import math

import numpy as np
import pytest

import tyrn_client

pytest.importorskip("mcap", reason="the record extra (mcap) is not installed")

from conftest import needs_sim, tyrn  # noqa: E402
from imu_recordings import GYRO, still_columns, write  # noqa: E402
from test_cli_calibrate import KEPT_MATRIX, KEPT_OFFSETS, magnetometer, numbers, write_kept_calibration  # noqa: E402
from tyrn.calibration.magnetometer_fit import fit_readings  # noqa: E402
from tyrn.calibration.recorded import readings_of  # noqa: E402
from tyrn.cli.main import main  # noqa: E402
from tyrn.recording import load  # noqa: E402
from tyrn.sim import Simulator  # noqa: E402


@pytest.fixture(scope="module")
def tumbling(tmp_path_factory):
    """A recording of the tumbling board made while it held a calibration of its own, and
    the simulator's report of its true distortion."""
    path = tmp_path_factory.mktemp("calibrate") / "tumble.mcap"
    with Simulator(profile="tumble") as sim:
        write_kept_calibration(sim.port)
        recorded = tyrn("record", sim.port, "-o", path, "--duration", "12")
        report = sim.status()
    assert recorded.returncode == 0, recorded.stderr
    return path, report


@needs_sim
def test_a_tumbling_recording_gives_the_true_distortion_and_the_live_fit(tumbling):
    path, report = tumbling
    result = tyrn("calibrate", "--from", path, "--json")
    assert result.returncode == 0, result.stderr
    found = json.loads(result.stdout)
    assert found["outcome"] == "fitted" and found["reason"] is None
    offsets, matrix = found["magnetometer_offsets"], found["magnetometer_scale_matrix"]
    # The hard iron within 0.5 uT, and the matrix undoes the soft iron up to a scale.
    assert offsets == pytest.approx(report["hard_iron_offset"], abs=0.5)
    undone = np.reshape(matrix, (3, 3)) @ np.reshape(report["soft_iron_matrix"], (3, 3))
    assert undone / np.mean(np.diag(undone)) == pytest.approx(np.eye(3), abs=0.02)
    assert found["judgement"]["spread_after"] < 0.02 < found["judgement"]["spread_before"]

    # What the live command fits on the same readings taken raw: the board's kept correction
    # undone, corrected = A (raw - b), so raw = A^-1 corrected + b.
    recording = load(path)
    shown = np.stack([recording[f"magnetic_field_{axis}_microteslas"] for axis in "xyz"], axis=1).astype(float)
    raw = np.linalg.solve(np.reshape(KEPT_MATRIX, (3, 3)), shown.T).T + KEPT_OFFSETS
    live = fit_readings([tuple(row) for row in raw])
    assert offsets == pytest.approx(live.offsets, abs=1e-6) and matrix == pytest.approx(live.matrix, abs=1e-6)

    # The printed figures are the JSON's.
    printed = tyrn("calibrate", "--from", path).stdout.splitlines()
    fitted = printed.index("Calibration result:")
    assert numbers(printed[fitted + 1]) == pytest.approx(offsets, abs=1e-6)
    assert numbers(printed[fitted + 2]) == pytest.approx(matrix, abs=1e-6)  # symmetric: columns are rows
    assert f"Readings:            {found['judgement']['readings']}" in printed
    assert f"{found['judgement']['coverage']:.0%} of the sphere" in printed[fitted + 5]


@needs_sim
def test_a_still_recording_is_refused_in_one_line(tmp_path):
    path = tmp_path / "rest.mcap"
    with Simulator(profile="rest") as sim:
        assert tyrn("record", sim.port, "-o", path, "--duration", "3").returncode == 0
    result = tyrn("calibrate", "--from", path)
    assert result.returncode == 1
    assert result.stderr.startswith("tyrn: The readings cover too little of the sphere to calibrate")
    assert result.stderr.count("\n") == 1
    as_json = tyrn("calibrate", "--from", path, "--json")
    assert as_json.returncode == 1 and json.loads(as_json.stdout)["outcome"] == "refused"


# (simulator faults, outcome, what the board holds after: the fit or the kept calibration)
APPLY = {
    "applied": ((), "applied", "fit"),
    "write unanswered": (("--never-answer", "6:2"), "restored", "kept"),
    "read back unanswered": (("--never-answer", "8:2"), "restored", "kept"),
}


@needs_sim
@pytest.mark.parametrize(("faults", "outcome", "held"), APPLY.values(), ids=APPLY.keys())
def test_apply_writes_the_fit_or_puts_the_kept_calibration_back(tumbling, faults, outcome, held):
    path, _ = tumbling
    with Simulator(extra_args=faults) as sim:
        write_kept_calibration(sim.port)  # its first calibration write
        result = tyrn("calibrate", "--from", path, "--apply", sim.port, "--json", "--timeout", "0.5")
        report = sim.status()
    found = json.loads(result.stdout)
    assert (result.returncode == 0) == (outcome == "applied"), result.stderr
    assert found["outcome"] == outcome
    assert found["kept"] == {"magnetometer_offsets": KEPT_OFFSETS, "magnetometer_scale_matrix": KEPT_MATRIX}
    fit = (found["magnetometer_offsets"], found["magnetometer_scale_matrix"])
    expected = fit if held == "fit" else (KEPT_OFFSETS, KEPT_MATRIX)
    offsets, matrix = magnetometer(report)
    assert offsets == pytest.approx(expected[0], abs=1e-5) and matrix == pytest.approx(expected[1], abs=1e-5)
    assert "reset to neutral" not in result.stderr  # a recording needs no neutral board


@needs_sim
def test_a_refused_fit_never_touches_the_board(tmp_path):
    path = write(tmp_path / "still.mcap", still_columns(100, 5))
    with Simulator() as sim:
        result = tyrn("calibrate", "--from", path, "--apply", sim.port)
        report = sim.status()
    assert result.returncode == 1
    assert result.stderr.splitlines()[-1].startswith("tyrn: The readings cover too little of the sphere")
    assert report["commands"] == {}


# -- the readings a recording gives -----------------------------------------------------------

IMU_CALIBRATION = {
    "imu_gyroscope_offsets": "[0.1, 0.2, -0.3]",
    "imu_gyroscope_scale_matrix": "[2.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 0.5]",
}


@pytest.mark.parametrize(
    ("metadata", "raw_bias"),
    [
        ({}, (0.5, -0.25, 0.125)),  # no calibration in force: the readings are raw
        # The board showed 2 (raw - 0.1), 1 (raw - 0.2), 0.5 (raw + 0.3).
        ({"calibration": IMU_CALIBRATION}, (0.5 / 2 + 0.1, -0.25 + 0.2, 0.125 / 0.5 - 0.3)),
    ],
    ids=["raw", "calibrated"],
)
def test_gyroscope_offsets_come_from_the_still_periods_in_raw_terms(metadata, raw_bias):
    columns = still_columns(100, 40, gyro=(0.005, 0.0))
    columns[GYRO[0]][1000:2500] += 45 * np.sin(np.arange(1500) / 20)  # turned for 15 s
    readings = readings_of(np, columns, metadata)
    assert readings.still.share == pytest.approx(24 / 40, abs=0.06)  # a second either side is lost
    assert readings.gyroscope_offsets == pytest.approx(raw_bias, abs=0.01)


def test_a_singular_calibration_in_force_is_one_line():
    columns = still_columns(100, 20)
    metadata = {"calibration": {"magnetometer_offsets": "[0, 0, 0]", "magnetometer_scale_matrix": json.dumps([0.0] * 9)}}
    with pytest.raises(ValueError, match="cannot be undone"):
        readings_of(np, columns, metadata)


@pytest.mark.parametrize(
    ("args", "message"),
    [
        ([], "give the board's PORT, or --from FILE.mcap to calibrate from a recording"),
        (["--apply", "/dev/null"], "--apply writes the fit of a recording: give it with --from FILE.mcap"),
        (["/dev/null", "--from", "x.mcap"], "--from calibrates from a recording: give the board as --apply PORT, not as PORT"),
        (["--from", "x.mcap", "--plot", "x.png"], "--plot draws a live calibration; --from does not take it"),
    ],
    ids=["nothing to calibrate", "apply without from", "port and from", "plot with from"],
)
def test_arguments_that_do_not_go_together_are_one_line(args, message, capsys):
    assert main(["calibrate", *args]) == 1
    assert capsys.readouterr().err == f"tyrn: {message}\n"
