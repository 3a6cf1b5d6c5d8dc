"""`tyrn calibrate` against the simulated board: it applies and reports a good fit, and on any
failure or interruption the board ends with the calibration it had before."""

from __future__ import annotations

import json
import re
import select
import signal
import subprocess
import sys
import time

import pytest

import tyrn_client
from conftest import needs_sim, tyrn
from test_sphere import sphere
from tyrn.calibration.live_coverage import LiveCoverage
from tyrn.calibration.magnetometer_fit import judge
from tyrn import fieldcheck
from tyrn.sim import Simulator

KEPT_OFFSETS = [1.5, -2.25, 3.0]
KEPT_MATRIX = [1.25, 0.0, 0.0, 0.0, 0.75, 0.0, 0.0, 0.0, 1.0]
NEUTRAL = ([0.0] * 3, [1.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 1.0])
RESTORED = "The board holds its previous calibration again (read back):"


def write_kept_calibration(port: str) -> None:
    """Gives the board a calibration of its own, which the command must never lose."""
    client = tyrn_client.TYRNClient(port)
    with client:
        assert client.set_magnetometer_calibration(KEPT_OFFSETS, KEPT_MATRIX, timeout_seconds=5.0)


def magnetometer(report: dict) -> tuple[list[float], list[float]]:
    calibration = report["calibration"]
    return calibration["magnetometer_offsets"], calibration["magnetometer_scale_matrix"]


def numbers(line: str) -> list[float]:
    return [float(value) for value in re.findall(r"-?\d+\.\d+", line)]


@needs_sim
def test_a_good_run_applies_the_fit_reads_it_back_and_reports_it(tmp_path):
    plot = tmp_path / "field.png"
    try:
        import matplotlib  # noqa: F401
    except ImportError:
        plot = None
    with Simulator(profile="tumble") as sim:
        write_kept_calibration(sim.port)
        args = ["calibrate", sim.port, "--duration", "8"] + (["--plot", str(plot)] if plot else [])
        result = tyrn(*args)
        report = sim.status()
    assert result.returncode == 0, result.stdout + result.stderr
    lines = result.stdout.splitlines()
    # The kept calibration is shown first, then what will happen.
    assert numbers(lines[1]) == KEPT_OFFSETS and numbers(lines[2]) == KEPT_MATRIX
    assert "reset to neutral" in lines[3] and lines[5] == "Ctrl-C stops and puts the kept calibration back."
    assert lines[6] == "Collecting for 8 s: turn the board slowly through every orientation."

    fitted = lines.index("Calibration result:")
    offsets = numbers(lines[fitted + 1])
    assert offsets == pytest.approx(report["hard_iron_offset"], abs=0.5)
    held = lines.index("The board accepted the calibration and now holds (read back):")
    assert lines[held + 1 : held + 3] == lines[fitted + 1 : fitted + 3]
    board_offsets, board_matrix = magnetometer(report)
    assert offsets == pytest.approx(board_offsets, abs=1e-5)
    assert numbers(lines[fitted + 2]) == pytest.approx(board_matrix, abs=1e-5)  # symmetric

    out = result.stdout
    spread = re.search(r"spread: ([\d.]+)% before correction, ([\d.]+)% after", out)
    coverage = re.search(r"Coverage: +(\d+)% of the sphere \((\d+) of 100 regions\)", out)
    readings = re.search(r"Readings: +(\d+)", out)
    assert spread and coverage and readings
    assert float(spread.group(1)) > 5.0 and float(spread.group(2)) < 2.0
    assert int(coverage.group(1)) >= 50  # about 65% after 8 s of the simulated tumble
    assert 700 <= int(readings.group(1)) <= 900  # 8 s at 100 Hz
    # A countdown line per second, with the readings so far and a coverage figure.
    countdown = [line for line in lines if line.endswith("%") and " s left, " in line]
    assert len(countdown) >= 5 and re.match(r" 8\.0 s left, \d+ readings", countdown[0])
    assert report["commands"]["6"] == 3  # the kept one, the reset, the fit
    if plot:
        assert plot.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


@needs_sim
def test_ctrl_c_while_collecting_puts_the_kept_calibration_back_at_once():
    with Simulator(profile="tumble") as sim:
        write_kept_calibration(sim.port)
        process = subprocess.Popen(
            [sys.executable, "-m", "tyrn", "calibrate", sim.port, "--duration", "60"],
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
        )
        try:
            seen = []
            while not any(" s left, " in line for line in seen[-1:]):
                ready, _, _ = select.select([process.stdout], [], [], 60)
                assert ready, f"no countdown: {seen}"
                seen.append(process.stdout.readline())
                assert seen[-1], f"ended early: {seen}"
            interrupted = time.monotonic()
            process.send_signal(signal.SIGINT)
            out, err = process.communicate(timeout=60)
            seconds = time.monotonic() - interrupted
        finally:
            if process.poll() is None:
                process.kill()
                process.wait()
        report = sim.status()
    assert process.returncode == 130, err
    assert seconds < 15  # far from the 60 s the collection would have taken
    lines = out.splitlines()
    assert lines[lines.index("Stopped by Ctrl-C.") + 1 :][:2] == ["Writing the kept calibration back.", RESTORED]
    assert "Calibration result:" not in out  # nothing was fitted, nothing applied
    assert magnetometer(report) == (KEPT_OFFSETS, KEPT_MATRIX)
    assert report["commands"]["6"] == 3  # the kept one, the reset, the restore


# (simulator faults, whether the board gets a calibration of its own first, duration,
#  the start of a line the command prints, calibration writes the board received, what it
#  holds after)
FAILURES = {
    "reset refused": (
        ("--reject", "6"), False, "2",
        "The board refused the reset to neutral or did not confirm it within 0.5 s; its calibration is unchanged.",
        1, NEUTRAL,
    ),
    "reset unanswered": (
        ("--never-answer", "6:2"), True, "2",
        "The board refused the reset to neutral or did not confirm it within 0.5 s; its calibration is unchanged.",
        2, (KEPT_OFFSETS, KEPT_MATRIX),
    ),
    "final write unanswered": (
        ("--never-answer", "6:3"), True, "3",
        "The board refused the new calibration or did not confirm it within 0.5 s.",
        4, (KEPT_OFFSETS, KEPT_MATRIX),
    ),
    "too few readings": (
        (), True, "0.02",
        "Too few readings (",
        3, (KEPT_OFFSETS, KEPT_MATRIX),
    ),
}


@needs_sim
@pytest.mark.parametrize(
    ("faults", "kept", "duration", "message", "writes", "held"), FAILURES.values(), ids=FAILURES.keys()
)
def test_a_failed_run_leaves_the_board_with_the_calibration_it_had(faults, kept, duration, message, writes, held):
    with Simulator(profile="tumble", extra_args=faults) as sim:
        if kept:
            write_kept_calibration(sim.port)
        result = tyrn("calibrate", sim.port, "--duration", duration, "--timeout", "0.5")
        report = sim.status()
    assert result.returncode == 1, result.stderr
    lines = result.stdout.splitlines()
    assert any(line.startswith(message) for line in lines), result.stdout
    assert report["commands"]["6"] == writes
    assert magnetometer(report) == held
    if writes > 2 and kept:  # the board was changed, so the kept calibration went back
        assert lines[-4:-2] == ["Writing the kept calibration back.", RESTORED]
        assert numbers(lines[-2]) == KEPT_OFFSETS and numbers(lines[-1]) == KEPT_MATRIX
    else:
        assert "Writing the kept calibration back." not in lines


@needs_sim
def test_a_board_that_does_not_send_its_calibration_is_left_untouched(tmp_path):
    with Simulator(extra_args=("--never-answer", "8")) as sim:
        result = tyrn("calibrate", sim.port, "--timeout", "0.3")
        report = sim.status()
    assert result.returncode == 1
    assert result.stderr == (
        "tyrn: the board did not send its calibration within 0.3 s; nothing was changed\n"
    )
    assert "6" not in report["commands"]


@needs_sim
def test_a_plot_that_cannot_be_written_is_refused_before_the_board_is_touched(tmp_path):
    pytest.importorskip("matplotlib")
    target = tmp_path / "missing" / "field.png"
    with Simulator() as sim:
        result = tyrn("calibrate", sim.port, "--plot", str(target))
        report = sim.status()
    assert result.returncode == 1
    assert result.stderr == f"tyrn: cannot write '{target}': No such file or directory\n"
    assert report["commands"] == {}


# -- the judgement and the live coverage -------------------------------------------------------


def test_judgement_of_a_good_and_of_a_one_sided_calibration():
    stretched = [(1.2 * x + 10, 0.9 * y - 5, z + 3) for x, y, z in sphere(500)]
    good = judge(stretched, fieldcheck.correct(stretched, [10, -5, 3], [1 / 1.2, 0, 0, 0, 1 / 0.9, 0, 0, 0, 1]))
    assert good.spread_before > 0.05 and good.spread_after == pytest.approx(0, abs=1e-9)
    assert good.coverage == 1.0 and good.warnings() == [] and good.improves()

    one_side = [p for p in sphere(500) if p[0] > 20]
    poor = judge(one_side, one_side)
    assert poor.coverage < 0.6 and not poor.improves()  # no better than without correction
    assert poor.warnings()[0].startswith("Warning: the readings cover only")


def test_live_coverage_is_taken_around_the_readings_centre_even_from_part_of_the_sphere():
    centre = (30.0, -20.0, 10.0)
    points = sphere(2000, centre=centre)
    around_origin = [(x - centre[0], y - centre[1], z - centre[2]) for x, y, z in points]
    upper = [point for point, direction in zip(points, around_origin) if direction[2] > 0]
    for readings, share in [(points, 1.0), (upper, 0.5)]:
        live = LiveCoverage()
        for start in range(0, len(readings), 7):  # in batches, as the polls bring them
            live.extend(readings[start : start + 7])
        live.extend([(float("nan"), 0.0, 0.0)])  # left out, not fatal
        assert live.share() == pytest.approx(share, abs=0.02)
        assert live.centre == pytest.approx(centre, abs=1e-6)

    few = LiveCoverage()
    few.extend(points[:3])  # too few for a sphere: around their mean
    assert few.share() > 0


@needs_sim
def test_json_prints_only_the_result_and_what_the_board_holds():
    with Simulator(profile="tumble") as sim:
        write_kept_calibration(sim.port)
        result = tyrn("calibrate", sim.port, "--duration", "5", "--json")
        report = sim.status()
    assert result.returncode == 0, result.stderr
    found = json.loads(result.stdout)  # one object and nothing else
    assert found["outcome"] == "applied" and found["reason"] is None
    assert found["kept"] == {"magnetometer_offsets": KEPT_OFFSETS, "magnetometer_scale_matrix": KEPT_MATRIX}
    offsets, matrix = magnetometer(report)
    assert found["magnetometer_offsets"] == pytest.approx(offsets, abs=1e-5)
    assert found["magnetometer_scale_matrix"] == pytest.approx(matrix, abs=1e-5)
    assert set(found["judgement"]) == {"readings", "spread_before", "spread_after", "coverage"}
    # What the command says goes to standard error, with the figures the JSON holds.
    assert "Calibration result:" in result.stderr
    assert f"Readings:            {found['judgement']['readings']}" in result.stderr
