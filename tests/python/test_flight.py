"""Flight detection scored against the simulator's own truth: a flight recorded end to end,
cut, made noisy, with packets left out, flown twice, and no flight at all.

The recordings run in real time (a flight lasts some 36 s), so each is made once per module.
Needs tyrn-sim and the analysis extra; skipped without them.
"""

from __future__ import annotations

from collections.abc import Mapping
from typing import Any

import numpy as np
import pytest

pytest.importorskip("numpy", reason="the analysis extra (numpy) is not installed")
pytest.importorskip("mcap", reason="the record extra (mcap) is not installed")

from tyrn.flight import EVENTS, analyse  # noqa: E402
from tyrn.recording import load  # noqa: E402
from tyrn.sim import Simulator  # noqa: E402
from conftest import needs_sim, tyrn  # noqa: E402

# How close each event must come to the truth, in seconds.
TOLERANCE = {"liftoff": 0.1, "burnout": 0.3, "apogee": 0.1, "deployment": 0.3, "landing": 0.1}
REPEAT_SECONDS = 38  # the shortest the simulator takes: a flight lands about 36 s after it starts

Columns = dict[str, np.ndarray]


class Recorded:
    def __init__(self, columns: Columns, truth: list[dict[str, float]]) -> None:
        self.columns = columns
        self.truth = truth


def _record(tmp_path_factory: pytest.TempPathFactory, seconds: float, frequency: int, *extra: str) -> Recorded:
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
    return Recorded(columns, [flight for flight in final["flights"] if flight["landing_seconds"] < end])


@pytest.fixture(scope="module")
def two_flights(tmp_path_factory: pytest.TempPathFactory) -> Recorded:
    return _record(tmp_path_factory, 2 * REPEAT_SECONDS + 1, 1000, "--repeat", str(REPEAT_SECONDS))


@pytest.fixture(scope="module")
def lossy_flight(tmp_path_factory: pytest.TempPathFactory) -> Recorded:
    return _record(tmp_path_factory, REPEAT_SECONDS, 500, "--drop-fraction", "0.05", "--seed", "7")


def _cut(columns: Mapping[str, np.ndarray], start: float, end: float) -> Columns:
    time = columns["timestamp_seconds"]
    keep = (time >= start) & (time <= end)
    return {name: values[keep] for name, values in columns.items()}


def _noisy(columns: Columns) -> Columns:
    """Heavy sensor noise on everything the detection reads."""
    random = np.random.default_rng(23)
    spread = {
        "est_position_z_meters": 2.0,
        "est_velocity_z_meters_per_s": 1.0,
        "raw_rotated_acceleration_z_gs": 0.3,
        "pressure_pascals": 20.0,
        "est_tilt_angle_degrees": 1.0,
        "est_mach_number": 0.005,
    }
    noisy = dict(columns)
    for name, sigma in spread.items():
        values = columns[name]
        noisy[name] = (values + random.normal(0.0, sigma, len(values))).astype(values.dtype)
    return noisy


def _first_flight(recorded: Recorded) -> tuple[Columns, dict[str, float]]:
    truth = recorded.truth[0]
    # Long enough after landing to see the board still, and before the next flight.
    end = truth["landing_seconds"] + 2.0
    return _cut(recorded.columns, -np.inf, end), truth


def _assert_found(flight: Any, truth: Mapping[str, float], expected: tuple[str, ...]) -> None:
    for name in EVENTS:
        found = getattr(flight, name)
        if name in expected:
            assert found is not None, f"{name} not found"
            assert abs(found - truth[f"{name}_seconds"]) <= TOLERANCE[name], (name, found, truth)
        else:
            assert found is None, (name, found)


ALL = EVENTS


def WHOLE(columns: Columns, truth: Mapping[str, float]) -> Columns:
    return columns


def _from(event: str, offset: float) -> Any:
    return lambda columns, truth: _cut(columns, truth[f"{event}_seconds"] + offset, np.inf)


def _until(event: str, offset: float) -> Any:
    return lambda columns, truth: _cut(columns, -np.inf, truth[f"{event}_seconds"] + offset)


def _with_nans(columns: Columns, truth: Mapping[str, float]) -> Columns:
    """NaN in one reading of every hundred, the board's time included."""
    random = np.random.default_rng(29)
    spoiled = {name: values.copy() for name, values in columns.items()}
    for values in spoiled.values():
        if values.dtype.kind == "f":
            values[random.random(len(values)) < 0.01] = np.nan
    return spoiled


def _gap_in_coast(columns: Columns, truth: Mapping[str, float]) -> Columns:
    time = columns["timestamp_seconds"]
    lost = (time > truth["burnout_seconds"] + 2.0) & (time < truth["burnout_seconds"] + 3.0)
    return {name: values[~lost] for name, values in columns.items()}


# Each case: which recording, what becomes of the first flight's columns (cut around its
# truth, or losing a stretch), noise, and the events it still holds.
@needs_sim
@pytest.mark.parametrize(
    "source, shape, noisy, expected",
    [
        ("two_flights", WHOLE, False, ALL),
        ("two_flights", WHOLE, True, ALL),
        ("two_flights", _from("liftoff", 0.5), False, ALL[1:]),
        ("two_flights", _from("burnout", 1.0), False, ALL[2:]),
        ("two_flights", _until("landing", -3.0), False, ALL[:4]),
        ("two_flights", _gap_in_coast, False, ALL),
        ("two_flights", _with_nans, False, ALL),
        ("lossy_flight", WHOLE, True, ALL),
    ],
    ids=["whole", "noisy", "starts-in-boost", "starts-in-coast", "ends-in-descent", "gap-in-coast", "nans", "noisy-and-lossy"],
)
def test_a_flight_s_events_are_found_near_the_truth(source, shape, noisy, expected, request):
    recorded: Recorded = request.getfixturevalue(source)
    columns, truth = _first_flight(recorded)
    columns = shape(columns, truth)
    if noisy:
        columns = _noisy(columns)

    analysis = analyse(columns)
    assert len(analysis.flights) == 1, analysis.note
    flight = analysis.flights[0]
    _assert_found(flight, truth, expected)
    if "apogee" in expected:
        assert flight.figures.apogee_meters == pytest.approx(truth["apogee_meters"], rel=0.01)
        assert flight.figures.apogee_pressure_meters == pytest.approx(truth["apogee_meters"], rel=0.01)
    if "liftoff" in expected and "landing" in expected:
        duration = truth["landing_seconds"] - truth["liftoff_seconds"]
        assert flight.figures.flight_seconds == pytest.approx(duration, abs=0.2)
    if shape is _gap_in_coast:
        assert flight.link.gaps == 1 and flight.link.longest_gap_seconds == pytest.approx(1.0, abs=0.01)
    # The phases follow each other without a gap, in their order.
    phases = flight.phases
    assert all(a.end_seconds == b.start_seconds for a, b in zip(phases, phases[1:]))
    names = [phase.name for phase in phases]
    assert names == sorted(names, key=["pad", "boost", "coast", "descent", "landed"].index)


@needs_sim
def test_two_flights_in_one_recording_are_found_apart(two_flights):
    analysis = analyse(two_flights.columns)
    assert len(two_flights.truth) == 2
    assert len(analysis.flights) == 2, analysis.note
    for flight, truth in zip(analysis.flights, two_flights.truth):
        _assert_found(flight, truth, ALL)
        assert [phase.name for phase in flight.phases] == ["pad", "boost", "coast", "descent", "landed"]
        # The simulated drogue descends at about 25 m/s; a boost of 5 g net for 2 s.
        assert flight.figures.descent_rate_meters_per_s == pytest.approx(25.0, abs=1.0)
        assert flight.figures.max_acceleration.value == pytest.approx(50.0, abs=1.0)
        assert flight.figures.max_velocity.time_seconds == pytest.approx(truth["burnout_seconds"], abs=0.15)
        assert flight.link.gaps == 0 and flight.link.missing_packets == 0
    first, second = analysis.flights
    assert first.phases[-1].end_seconds == second.phases[0].start_seconds


@needs_sim
def test_a_flight_is_not_read_across_a_restart_of_the_board_s_clock(two_flights):
    # The second flight as if the board had restarted just before it: its clock starts over.
    split = (two_flights.truth[0]["landing_seconds"] + two_flights.truth[1]["liftoff_seconds"]) / 2
    time = two_flights.columns["timestamp_seconds"]
    columns = dict(two_flights.columns, timestamp_seconds=np.where(time > split, time - split, time))
    analysis = analyse(columns)
    assert len(analysis.flights) == 2, analysis.note
    second = dict(two_flights.truth[1])
    for name in EVENTS:
        second[f"{name}_seconds"] -= split
    _assert_found(analysis.flights[0], two_flights.truth[0], ALL)
    _assert_found(analysis.flights[1], second, ALL)
    assert analysis.link.gaps == 0 and analysis.link.packets == len(time)


@needs_sim
def test_packets_left_out_are_counted_from_the_board_s_timestamps(lossy_flight):
    analysis = analyse(lossy_flight.columns)
    link = analysis.link
    assert link.period_seconds == pytest.approx(0.002)
    # 5% of the packets, each counted once whether it falls alone or beside another.
    expected = round(0.05 * (link.packets + link.missing_packets))
    assert link.missing_packets == pytest.approx(expected, rel=0.15)
    assert link.gaps <= link.missing_packets and link.longest_gap_seconds >= 0.004


@needs_sim
def test_a_board_at_rest_has_no_flight(tmp_path):
    path = tmp_path / "rest.mcap"
    with Simulator(profile="rest", frequency=1000) as sim:
        recorded = tyrn("record", sim.port, "-o", path, "--duration", "3")
        final = sim.stop()
    assert recorded.returncode == 0, recorded.stderr
    assert final["flights"] == []
    analysis = analyse(load(path))
    assert analysis.flights == () and analysis.note.startswith("no flight: ")
    assert analysis.link.packets > 2000


def _synthetic(seconds: float, frequency: float, altitude: Any, velocity: Any) -> Columns:
    time = np.arange(0.0, seconds, 1.0 / frequency)
    random = np.random.default_rng(5)
    columns = {
        "timestamp_seconds": time,
        "est_position_z_meters": np.asarray(altitude(time), np.float32),
        "est_velocity_z_meters_per_s": np.asarray(velocity(time), np.float32),
    }
    for name, value, sigma in [
        ("raw_rotated_acceleration_z_gs", 1.0, 0.3),
        ("pressure_pascals", 101325.0, 20.0),
        ("est_tilt_angle_degrees", 0.0, 1.0),
        ("est_mach_number", 0.0, 0.0),
    ]:
        columns[name] = (value + random.normal(0.0, sigma, len(time))).astype(np.float32)
    return columns


@pytest.mark.parametrize(
    "columns",
    [
        # A bench test: every sensor noisy, nothing moving.
        _synthetic(60, 1000, lambda t: np.random.default_rng(1).normal(0, 2, len(t)), lambda t: np.random.default_rng(2).normal(0, 1, len(t))),
        # Carried up two floors by stairs.
        _synthetic(60, 100, lambda t: np.clip(t - 20, 0, 8), lambda t: ((t > 20) & (t < 28)) * 1.0),
        # A jolt: fast, but over no height.
        _synthetic(10, 100, lambda t: 0 * t, lambda t: ((t > 5) & (t < 5.5)) * 8.0),
        _synthetic(0, 100, lambda t: t, lambda t: t),
        _synthetic(0.01, 100, lambda t: t, lambda t: t),
    ],
    ids=["bench-noise", "stairs", "jolt", "empty", "one-packet"],
)
def test_what_is_not_a_flight_invents_no_event(columns):
    analysis = analyse(columns)
    assert analysis.flights == () and analysis.note.startswith("no flight: ")


def test_missing_or_uneven_columns_are_refused_in_one_line():
    columns = _synthetic(1, 100, lambda t: t, lambda t: t)
    with pytest.raises(ValueError, match="^the telemetry has no column 'est_mach_number'$"):
        analyse({name: values for name, values in columns.items() if name != "est_mach_number"})
    columns["pressure_pascals"] = columns["pressure_pascals"][:-1]
    with pytest.raises(ValueError, match="^the telemetry's columns have different lengths$"):
        analyse(columns)


@pytest.mark.parametrize(
    "times, gaps, longest, missing",
    [
        ([0.0, 0.01, 0.02, 0.03], 0, 0.01, 0),
        ([0.0, 0.01, 0.03, 0.04, 0.05], 1, 0.02, 1),
        ([0.0, 0.01, 0.02, 0.05, 0.06, 0.07, 0.09, 0.10], 2, 0.03, 3),
    ],
)
def test_link_health_counts_gaps_and_the_packets_they_held(times, gaps, longest, missing):
    from tyrn.flight.link import link_health

    link = link_health(np.array(times), 0.01)
    assert (link.packets, link.gaps, link.missing_packets) == (len(times), gaps, missing)
    assert link.longest_gap_seconds == pytest.approx(longest)
