"""Simulated flights recorded end to end with `tyrn record`, with the simulator's own truth:
what the flight and report tests read.

A flight lasts some 36 s of real time, so each test module makes its recordings once.
"""

from __future__ import annotations

from pathlib import Path

import numpy as np
import pytest

from tyrn.recording import load
from tyrn.sim import Simulator
from conftest import tyrn

REPEAT_SECONDS = 38  # the shortest the simulator takes: a flight lands about 36 s after it starts

Columns = dict[str, np.ndarray]


class Recorded:
    def __init__(self, path: Path, columns: Columns, truth: list[dict[str, float]]) -> None:
        self.path = path
        self.columns = columns
        self.truth = truth  # the flights that landed within the recording


def record_flight(tmp_path_factory: pytest.TempPathFactory, seconds: float, frequency: int, *extra: str) -> Recorded:
    path = tmp_path_factory.mktemp("flight") / "flight.mcap"
    # The flight starts when the recorder opens the port, so the pad is in the recording. The
    # figures are scored against the motion itself, so the IMU reads it without error.
    extra_args = ["--wait-for-client", "--ideal-imu", *extra]
    with Simulator(profile="flight", frequency=frequency, extra_args=extra_args) as sim:
        recorded = tyrn("record", sim.port, "-o", path, "--duration", seconds, timeout=seconds + 60)
        final = sim.stop()
    assert recorded.returncode == 0, recorded.stderr
    columns = dict(load(path).columns)
    end = columns["timestamp_seconds"][-1]
    return Recorded(path, columns, [flight for flight in final["flights"] if flight["landing_seconds"] < end])


def record_rest(path: Path, seconds: float) -> Path:
    """A board lying still, recorded; the simulator saw no flight."""
    with Simulator(profile="rest", frequency=1000) as sim:
        recorded = tyrn("record", sim.port, "-o", path, "--duration", seconds)
        final = sim.stop()
    assert recorded.returncode == 0, recorded.stderr
    assert final["flights"] == []
    return path
