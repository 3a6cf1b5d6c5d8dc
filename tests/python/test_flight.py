"""Flight detection scored against the simulator's own truth: a flight recorded end to end,
cut, made noisy, with packets left out, flown twice, and no flight at all; the same events
found live as the packets stream through the dashboard's hub, and marked by `tyrn plot`.

The recordings run in real time (a flight lasts some 36 s), so each is made once per module.
Needs tyrn-sim and the analysis extra; skipped without them.
"""

from __future__ import annotations

import json
from collections.abc import Mapping
from pathlib import Path
from typing import Any

import numpy as np
import pytest

pytest.importorskip("numpy", reason="the analysis extra (numpy) is not installed")
pytest.importorskip("mcap", reason="the record extra (mcap) is not installed")

from tyrn.flight import EVENTS, PHASES, analyse  # noqa: E402
from tyrn.recording import load  # noqa: E402
from tyrn.sim import Simulator  # noqa: E402
from conftest import needs_sim, tyrn  # noqa: E402
from flight_recordings import REPEAT_SECONDS, Columns, Recorded, record_flight  # noqa: E402

# How close each event must come to the truth, in seconds.
TOLERANCE = {"liftoff": 0.1, "burnout": 0.3, "apogee": 0.1, "deployment": 0.3, "landing": 0.1}


@pytest.fixture(scope="module")
def two_flights(tmp_path_factory: pytest.TempPathFactory) -> Recorded:
    return record_flight(tmp_path_factory, 2 * REPEAT_SECONDS + 1, 1000, "--repeat", str(REPEAT_SECONDS))


@pytest.fixture(scope="module")
def lossy_flight(tmp_path_factory: pytest.TempPathFactory) -> Recorded:
    return record_flight(tmp_path_factory, REPEAT_SECONDS, 500, "--drop-fraction", "0.05", "--seed", "7")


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


def _restarted(recorded: Recorded) -> tuple[Columns, float]:
    """The second flight as if the board had restarted just before it: its clock starts over
    (at the time returned)."""
    split = (recorded.truth[0]["landing_seconds"] + recorded.truth[1]["liftoff_seconds"]) / 2
    time = recorded.columns["timestamp_seconds"]
    return dict(recorded.columns, timestamp_seconds=np.where(time > split, time - split, time)), split


@needs_sim
def test_a_flight_is_not_read_across_a_restart_of_the_board_s_clock(two_flights):
    columns, split = _restarted(two_flights)
    time = two_flights.columns["timestamp_seconds"]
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


@pytest.fixture(scope="module")
def at_rest(tmp_path_factory: pytest.TempPathFactory) -> Recorded:
    path = tmp_path_factory.mktemp("rest") / "rest.mcap"
    with Simulator(profile="rest", frequency=1000) as sim:
        recorded = tyrn("record", sim.port, "-o", path, "--duration", "3")
        final = sim.stop()
    assert recorded.returncode == 0, recorded.stderr
    return Recorded(path, dict(load(path).columns), final["flights"])


@needs_sim
def test_a_board_at_rest_has_no_flight(at_rest):
    path = at_rest.path
    assert at_rest.truth == []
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


def test_live_rows_without_an_item_the_analysis_reads_are_refused_in_one_line():
    from tyrn.flight import LiveFlight

    with pytest.raises(ValueError, match="^the rows have no item 'est_velocity_z_meters_per_s'$"):
        LiveFlight(["timestamp_seconds", "est_position_z_meters"])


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


# -- live, as the dashboard finds them ---------------------------------------------------------


class _Clock:
    def __init__(self) -> None:
        self.now = 0.0

    def __call__(self) -> float:
        return self.now


def _stream(columns: Mapping[str, np.ndarray]) -> tuple[list[tuple[str, float]], dict[tuple[str, float], float], str]:
    """Feeds the columns through the dashboard's hub a display frame at a time, as the board
    thread would. Returns the events the hub last shared, the board time each was first
    shared at, and the last phase; fails if a shared list ever loses or reorders an event
    while the board's clock runs on."""
    from tyrn.dashboard.hub import FRAME_SECONDS, Hub
    from tyrn.dashboard.telemetry import FIELDS

    clock = _Clock()
    hub = Hub(clock, flight_events=True)
    time = np.asarray(columns["timestamp_seconds"], dtype=np.float64)
    rows = np.column_stack([np.asarray(columns[name], dtype=np.float64) for name in FIELDS]).tolist()
    per_frame = max(1, round(FRAME_SECONDS / float(np.median(np.diff(time)))))
    shared: list[tuple[str, float]] = []
    first_told: dict[tuple[str, float], float] = {}
    phase = ""
    version = -1
    for start in range(0, len(rows), per_frame):
        hub.post(rows[start : start + per_frame])
        hub.tick()
        clock.now += FRAME_SECONDS
        now_version, text = hub.state()
        if now_version == version:
            continue
        version = now_version
        flight = json.loads(text).get("flight")
        if flight is None:
            continue
        events = [(event["name"], event["time"]) for event in flight["events"]]
        restarted = time[start] < time[max(start - 1, 0)] or events == []
        assert restarted or events[: len(shared)] == shared, (shared, events)
        for event in events:
            first_told.setdefault(event, float(time[min(start + per_frame, len(time)) - 1]))
        shared, phase = events, flight["phase"]
    return shared, first_told, phase


def _drogue_shocks(recorded: Recorded) -> Columns:
    """A drogue's opening shock 3 s after each apogee, so a deployment told at the apogee
    (as a descent under a canopy from the top looks at first) would be told too soon."""
    time = recorded.columns["timestamp_seconds"]
    acceleration = recorded.columns["raw_rotated_acceleration_z_gs"].copy()
    for truth in recorded.truth:
        shock = (time > truth["apogee_seconds"] + 3.0) & (time < truth["apogee_seconds"] + 3.3)
        acceleration[shock] += 1.5
    return dict(recorded.columns, raw_rotated_acceleration_z_gs=acceleration)


@needs_sim
@pytest.mark.parametrize(
    "source, shape",
    [("two_flights", "whole"), ("two_flights", "restarted"), ("two_flights", "drogue"), ("lossy_flight", "noisy")],
)
def test_live_detection_shares_each_event_once_at_the_time_the_recording_s_analysis_finds(source, shape, request):
    recorded: Recorded = request.getfixturevalue(source)
    columns = recorded.columns
    if shape == "restarted":
        columns = _restarted(recorded)[0]
    elif shape == "noisy":
        columns = _noisy(columns)
    elif shape == "drogue":
        columns = _drogue_shocks(recorded)
    shared, first_told, phase = _stream(columns)

    # A restart of the board's clock forgets what came before it: only the last run counts.
    time = columns["timestamp_seconds"]
    last_run = int(np.flatnonzero(np.diff(time) < 0)[-1]) + 1 if shape == "restarted" else 0
    flights = analyse({name: values[last_run:] for name, values in columns.items()}).flights
    expected = [(name, at) for flight in flights for name, at in flight.events]
    assert [name for name, _ in shared] == [name for name, _ in expected]
    assert [at for _, at in shared] == pytest.approx([at for _, at in expected], abs=1e-3)
    assert phase == "landed"
    # As they happen: a few seconds late at most, but for a deployment at the apogee, which
    # only the whole descent tells from a drogue's shock.
    for flight in flights:
        for name, at in flight.events:
            told = first_told[(name, round(at, 3))]
            if not (name == "deployment" and flight.deployment == flight.apogee):
                assert told - at < 4.0, (name, at, told)


# -- tyrn plot ---------------------------------------------------------------------------------


def _figure(recorded: Recorded, events: bool) -> Any:
    matplotlib = pytest.importorskip("matplotlib")
    matplotlib.use("Agg")
    import matplotlib.pyplot as pyplot
    from tyrn.cli import plot
    from tyrn.cli.recording_input import read
    from tyrn.recording.columns import Recording

    return plot.draw(Recording(read(str(recorded.path), need_packets=True)), plot.DEFAULT_PANELS, pyplot, events)


def _marks(axis: Any, kind: str) -> list[tuple[Any, ...]]:
    """What `axis` marks of `kind` ("event": name, time; "phase": name, start, end)."""
    if kind == "event":
        found = [(line.get_gid(), line.get_xdata()[0]) for line in axis.lines]
    else:
        spans = [(band.get_gid(), band.get_path().get_extents(band.get_patch_transform())) for band in axis.patches]
        found = [(gid, float(extent.x0), float(extent.x1)) for gid, extent in spans]
    prefix = kind + "-"
    return [(gid.removeprefix(prefix), *rest) for gid, *rest in found if gid and gid.startswith(prefix)]


@needs_sim
def test_plot_marks_each_flight_s_events_and_phases_on_every_graph_on_the_board_s_clock(two_flights):
    figure = _figure(two_flights, events=True)
    flights = analyse(two_flights.columns).flights
    events = [(name, at) for flight in flights for name, at in flight.events]
    phases = [(p.name, p.start_seconds, p.end_seconds) for flight in flights for p in flight.phases]
    assert len(events) == 10 and len(phases) == 10
    for axis in figure.axes:
        assert np.array_equal(axis.lines[0].get_xdata(), two_flights.columns["timestamp_seconds"])
        assert _marks(axis, "event") == [(name, pytest.approx(at)) for name, at in events]
        assert _marks(axis, "phase") == [(name, pytest.approx(a), pytest.approx(b)) for name, a, b in phases]
    top = figure.axes[0]
    assert {text.get_text().strip() for text in top.texts} >= {"liftoff", "burnout", "apogee, deployment", "landing"}
    assert [text.get_text() for text in top.get_legend().get_texts()] == [*PHASES, *EVENTS]


def _artists(figure: Any) -> list[tuple[Any, ...]]:
    return [(len(a.lines), len(a.patches), len(a.texts), a.get_legend() is None) for a in figure.axes]


@needs_sim
@pytest.mark.parametrize("source", ["two_flights", "at_rest"])
def test_plot_without_events_or_without_a_flight_draws_as_before(source, request):
    recorded: Recorded = request.getfixturevalue(source)
    without = _artists(_figure(recorded, events=False))
    assert all(lines == 1 or lines == 3 for lines, *_ in without)  # the magnetic graph has three
    if source == "at_rest":
        assert _artists(_figure(recorded, events=True)) == without


@needs_sim
def test_plot_places_events_through_each_run_of_the_board_s_clock_when_it_went_back(two_flights):
    from tyrn.cli.flight_marks import events_and_phases

    columns, _ = _restarted(two_flights)
    # The axis the plot falls back on: the host's clock, here the unbroken original times.
    events, phases = events_and_phases(columns, two_flights.columns["timestamp_seconds"])  # type: ignore[arg-type]
    flights = analyse(two_flights.columns).flights
    assert events == [(name, pytest.approx(at, abs=1e-3)) for flight in flights for name, at in flight.events]
    assert [name for name, *_ in phases] == [p.name for flight in flights for p in flight.phases]


class _Times(dict[str, np.ndarray]):
    host_time_ns = np.array([5_000_000_000, 6_000_000_000, 7_000_000_000, 8_000_000_000])


@pytest.mark.parametrize(
    "board, on_board_time",
    [
        ([1.0, 1.5, 2.0, 2.5], True),
        ([1.0, np.nan, 2.0, 2.5], True),  # a packet without a time is no restart
        ([1.0, 1.5, 0.1, 0.6], False),  # the board restarted: the host's clock from the first packet
    ],
    ids=["steady", "a-time-missing", "restarted"],
)
def test_plot_s_axis_is_the_board_s_clock_unless_it_went_back(board, on_board_time):
    from tyrn.cli.plot import time_axis

    seconds, label = time_axis(_Times(timestamp_seconds=np.array(board)))  # type: ignore[arg-type]
    expected = board if on_board_time else [0.0, 1.0, 2.0, 3.0]
    np.testing.assert_array_equal(seconds, expected)
    assert label.startswith("board time") == on_board_time
