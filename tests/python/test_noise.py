"""`tyrn noise`: the Allan deviation's figures of a still board, recovered from recordings with
known noise, and every input it cannot measure refused in one line."""

from __future__ import annotations

import math
import re
import sys
from types import SimpleNamespace

import numpy as np
import pytest

pytest.importorskip("mcap", reason="the record extra (mcap) is not installed")
pytest.importorskip("allantools", reason="the noise extra (allantools) is not installed")

from conftest import needs_sim, tyrn  # noqa: E402
from imu_recordings import GYRO, still_columns, write  # noqa: E402
from tyrn.cli.main import main  # noqa: E402
from tyrn.sim import Simulator  # noqa: E402

STANDARD_GRAVITY = 9.80665
GYRO_NOISE = (0.01, 0.002)  # (°/s)/√Hz, (°/s)/s/√Hz
ACCEL_NOISE = (0.0002, 0.00002)  # g/√Hz, g/s/√Hz


def yaml_figures(text: str) -> dict[str, float]:
    return {
        name: float(value.split("#")[0])
        for name, _, value in (line.partition(":") for line in text.splitlines() if not line.startswith("#"))
    }


@pytest.fixture(scope="module")
def still_recording(tmp_path_factory):
    # 25 minutes at 100 Hz: long enough for the curve to rise along its +½ line.
    path = tmp_path_factory.mktemp("noise") / "still.mcap"
    return write(path, still_columns(100, 1500, gyro=GYRO_NOISE, accel=ACCEL_NOISE))


def test_the_yaml_gives_the_known_noise_density_and_random_walk_in_si_units(still_recording):
    result = tyrn("noise", still_recording, "--yaml")
    assert result.returncode == 0, result.stderr
    figures = yaml_figures(result.stdout)
    radians = math.pi / 180
    expected = {
        "gyroscope_noise_density": GYRO_NOISE[0] * radians,
        "gyroscope_random_walk": GYRO_NOISE[1] * radians,
        "accelerometer_noise_density": ACCEL_NOISE[0] * STANDARD_GRAVITY,
        "accelerometer_random_walk": ACCEL_NOISE[1] * STANDARD_GRAVITY,
    }
    # The density within 20%; the random walk, read where few long clusters average, within 50%.
    for name, value in expected.items():
        assert figures[name] == pytest.approx(value, rel=0.2 if "density" in name else 0.5), name
    assert figures["update_rate"] == pytest.approx(100)
    # Each axis's own figures come as comments, for the six axes.
    assert sum(line.startswith("# g") or line.startswith("# a") for line in result.stdout.splitlines()) == 6


def test_the_table_and_the_plot(still_recording, tmp_path):
    pytest.importorskip("matplotlib")
    plot = tmp_path / "allan.svg"
    result = tyrn("noise", still_recording, "--plot", plot)
    assert result.returncode == 0, result.stderr
    rows = {line.split()[0]: line.split() for line in result.stdout.splitlines()[2:8]}
    assert sorted(rows) == ["ax", "ay", "az", "gx", "gy", "gz"]
    assert float(rows["gy"][1]) == pytest.approx(GYRO_NOISE[0], rel=0.2)
    assert b"<svg" in plot.read_bytes()[:500]


def moving(path):
    columns = still_columns(100, 60)
    columns[GYRO[2]] = 90 * np.sin(np.arange(6000) / 50)  # turned to and fro
    return write(path, columns)


def nan_readings(path):
    columns = still_columns(100, 60)
    columns[GYRO[0]][100] = np.nan
    return write(path, columns)


BAD = {
    "moving": (moving, "the board moved in 100% of it; the noise is measured on a board lying still"),
    "too short": (lambda path: write(path, still_columns(100, 5)), "it holds 5.0 s of samples; the noise needs at least 10 s"),
    "not a number": (nan_readings, "some gyroscope or accelerometer readings are not numbers"),
    "not an MCAP": (lambda path: path.write_text("time,ax\n0,1\n") and path, "is not a recording: it is not an MCAP file"),
    "missing": (lambda path: path, "No such file or directory"),
}


@pytest.mark.parametrize(("make", "message"), BAD.values(), ids=BAD.keys())
def test_what_cannot_be_measured_is_refused_in_one_line(make, message, tmp_path):
    path = make(tmp_path / "input.mcap")
    result = tyrn("noise", path)
    assert result.returncode == 1 and result.stdout == ""
    assert result.stderr.count("\n") == 1 and message in result.stderr, result.stderr


def test_a_missing_extra_is_named(tmp_path, monkeypatch, capsys):
    monkeypatch.setitem(sys.modules, "allantools", None)  # as if not installed
    assert main(["noise", str(tmp_path / "x.mcap")]) == 1
    error = capsys.readouterr().err
    assert error.startswith("tyrn: tyrn noise needs allantools, which is not installed: pip install") and "[noise]" in error


@needs_sim
def test_the_simulators_configured_noise_density_is_recovered():
    gyro, accel = 0.02, 0.0003  # (°/s)/√Hz, g/√Hz
    options = ("--gyro-noise-density", str(gyro), "--accel-noise-density", str(accel))
    with Simulator(profile="rest", frequency=1000, extra_args=options) as sim:
        result = tyrn("noise", sim.port, "--duration", "30", "--yaml")
    assert result.returncode == 0, result.stderr
    figures = yaml_figures(result.stdout)
    assert figures["gyroscope_noise_density"] == pytest.approx(gyro * math.pi / 180, rel=0.2)
    assert figures["accelerometer_noise_density"] == pytest.approx(accel * STANDARD_GRAVITY, rel=0.2)


@needs_sim
def test_a_board_is_collected_from_for_the_duration_and_judged_like_a_recording():
    with Simulator(profile="rest") as sim:
        result = tyrn("noise", sim.port, "--duration", "2")
    assert result.returncode == 1
    lines = result.stderr.splitlines()
    assert lines[0] == "Collecting for 2 s: leave the board still."
    held = re.fullmatch(
        rf"tyrn: cannot measure the noise of the board on {re.escape(sim.port)}: it holds ([0-9.]+) s of samples; "
        r"the noise needs at least 10 s of a still board",
        lines[1],
    )
    # What the port held before the collection began is left out, however late the host reads it.
    assert held is not None and 1.0 <= float(held.group(1)) <= 2.05 and len(lines) == 2, lines


@pytest.mark.parametrize(
    ("times", "kept"),
    [
        ([0.0, 0.5, 1.0, 1.5, 2.0, 2.5, 3.0], [1.0, 1.5, 2.0, 2.5, 3.0]),  # older packets queued in the port
        ([50.0, 51.0, 0.5, 1.0, 1.5], [0.5, 1.0, 1.5]),  # the board's clock started over
        ([0.0, float("nan"), 1.0, 1.5], [1.0, 1.5]),
        ([], []),
    ],
)
def test_a_board_collection_keeps_the_last_seconds_of_the_boards_clock(times, kept):
    from tyrn.cli.noise import last_seconds

    packets = [SimpleNamespace(timestamp_seconds=time) for time in times]
    assert [packet.timestamp_seconds for packet in last_seconds(packets, 2.0)] == kept
