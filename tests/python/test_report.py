"""`tyrn report`: the page (opened in headless Chromium, offline), its table against --json,
--annotate written into the recording and read back, --compare against the simulator's own
trajectory, and bad input refused in one line.

The flight is recorded in real time from tyrn-sim once for the module (some 40 s).
"""

from __future__ import annotations

import contextlib
import json
import os
import shutil
import stat
import subprocess
import sys
from collections.abc import Iterator
from pathlib import Path
from typing import Any

import numpy as np
import pytest

pytest.importorskip("numpy", reason="the analysis extra (numpy) is not installed")
pytest.importorskip("mcap", reason="the record extra (mcap) is not installed")
pytest.importorskip("uplot", reason="the report extra (uplot-python) is not installed")

from browser import browser_session, console_errors, wait_for  # noqa: E402
from conftest import needs_sim, tyrn  # noqa: E402
from flight_recordings import REPEAT_SECONDS, Recorded, record_flight, record_rest  # noqa: E402
from tyrn.flight import EVENTS  # noqa: E402
from tyrn.recording import read_recording  # noqa: E402
from tyrn.recording.schema import FLIGHT_EVENTS  # noqa: E402
from tyrn.report import SimulationError, column_map, read_simulation  # noqa: E402
from tyrn.report.charts import thinned  # noqa: E402
from tyrn.report.welch import welch  # noqa: E402
from tyrn.report.summary import lookup  # noqa: E402

G = 9.80665
FOOT = 0.3048


@pytest.fixture(scope="module")
def flight(tmp_path_factory: pytest.TempPathFactory) -> Recorded:
    return record_flight(tmp_path_factory, REPEAT_SECONDS, 200)


@pytest.fixture(scope="module")
def rest(tmp_path_factory: pytest.TempPathFactory) -> Path:
    return record_rest(tmp_path_factory.mktemp("rest") / "rest.mcap", 2)


@pytest.fixture(scope="module")
def driver() -> Iterator[Any]:
    with browser_session() as session:
        yield session


def report_json(*args: object) -> dict[str, Any]:
    done = tyrn("report", *args, "--json")
    assert done.returncode == 0, done.stderr
    result: dict[str, Any] = json.loads(done.stdout)
    return result


def open_report(driver: Any, path: Path) -> None:
    driver.get("about:blank")
    console_errors(driver)
    driver.get(path.as_uri())
    wait_for(lambda: driver.execute_script("return document.body.dataset.drawn") == "yes", 60, "charts drawn")


def assert_self_contained(driver: Any) -> None:
    assert console_errors(driver) == []
    # Everything the page used came with it: the browser fetched nothing besides the page.
    assert driver.execute_script("return performance.getEntriesByType('resource').map(e => e.name)") == []


def _truth_csv(recorded: Recorded, path: Path) -> Path:
    """The recorded trajectory as a rocket simulator exports it: comment lines, headings with
    units in a comment, feet, the pad first and its own clock from zero."""
    c = recorded.columns
    time = c["timestamp_seconds"] - c["timestamp_seconds"][0]
    rows = np.column_stack(
        [
            time,
            c["est_position_z_meters"] / FOOT,
            c["est_velocity_z_meters_per_s"] / FOOT,
            (c["raw_rotated_acceleration_z_gs"].astype(np.float64) - 1.0) * G / FOOT,
        ]
    )
    lines = ["# Simulation of the flight", "# Time (s),Altitude (ft),Vertical velocity (ft/s),Vertical acceleration (ft/s²)"]
    lines += [",".join(f"{value:.6g}" for value in row) for row in rows]
    lines.append("# Event APOGEE occurred at t=13 seconds")
    path.write_text("\n".join(lines) + "\n", encoding="utf-8")
    return path


@needs_sim
def test_the_page_is_self_contained_and_its_table_says_what_json_says(flight, driver, tmp_path):
    page = tmp_path / "flight.html"
    summary = report_json(flight.path, "-o", page)
    assert len(summary["flights"]) == 1 and all(summary["flights"][0]["events"][name] is not None for name in EVENTS)
    assert page.stat().st_size < 1_000_000
    open_report(driver, page)
    assert_self_contained(driver)
    cells = driver.execute_script(
        "return [...document.querySelectorAll('td[data-path]')].map(td => [td.dataset.path, td.dataset.value, td.textContent])"
    )
    assert {path for path, _, _ in cells} >= {f"events.{name}" for name in EVENTS} | {"figures.apogee_meters"}
    for path, value, text in cells:
        assert json.loads(value) == lookup(summary["flights"][0], path), path
        assert text != "—", path
    charts = driver.execute_script("return [...document.querySelectorAll('.u-title')].map(t => t.textContent)")
    assert charts[:3] == ["Altitude", "Vertical velocity", "Vertical acceleration (gravity excluded)"]
    assert "Magnetic field strength" in charts and "Acceleration spectrum (Welch PSD)" in charts
    assert len(summary["flights"][0]["phases"]) == 5


@needs_sim
def test_a_recording_at_rest_reports_no_flight(rest, driver, tmp_path):
    page = tmp_path / "rest.html"
    summary = report_json(rest, "-o", page)
    assert summary["flights"] == [] and summary["note"].startswith("no flight: ")
    open_report(driver, page)
    assert_self_contained(driver)
    assert driver.find_element("id", "note").text.startswith("No flight: ")
    assert driver.execute_script("return document.querySelectorAll('td[data-path]').length") == 0


@needs_sim
def test_a_restart_of_the_board_s_clock_runs_the_charts_on_with_each_flight_s_marks(flight):
    from tyrn.report import Report

    # The same flight again after the board restarted: its clock starts over.
    columns = {name: np.concatenate([values, values]) for name, values in flight.columns.items()}
    report = Report.of("twice.mcap", columns)
    charts = report.charts()
    assert report.analysis.clock_runs == (0, 1)
    first, second = report.summary["flights"]
    assert first["events"] == second["events"]
    time = flight.columns["timestamp_seconds"]
    run = time[-1] - time[0] + report.analysis.link.period_seconds
    assert charts["flight_shifts"] == [0.0, pytest.approx(run)]
    for name in ("altitude", "interval"):
        x = [value for value in charts["series"][name][0] if value is not None]
        assert x == sorted(x) and x[-1] == pytest.approx(time[-1] + run, abs=0.01)
    assert len(charts["spectra"]) == 4


def _noisy_flight_columns() -> dict[str, np.ndarray]:
    """A boost, a coast and a fall at 1 kHz under heavy sensor noise, without a simulator."""
    random = np.random.default_rng(11)
    time = np.arange(0.0, 20.0, 0.001)
    altitude, velocity, acceleration = _trajectory(time)
    noise = lambda sigma: random.normal(0.0, sigma, len(time))  # noqa: E731
    return {
        "timestamp_seconds": time,
        "est_position_z_meters": altitude + noise(1.0),
        "est_velocity_z_meters_per_s": velocity + noise(0.5),
        "raw_rotated_acceleration_z_gs": 1.0 + acceleration / G + noise(0.5),
        "pressure_pascals": 101325.0 - 12.0 * altitude + noise(10.0),
        "est_mach_number": np.abs(velocity) / 340.0,
        "est_tilt_angle_degrees": 3.0 + noise(0.5),
        **{f"magnetic_field_{axis}_microteslas": 30.0 + noise(0.3) for axis in "xyz"},
    }


def test_the_page_of_a_noisy_flight_beside_a_simulation_draws_without_an_error(driver, tmp_path):
    from tyrn.report import Report

    simulation = read_simulation(_table("Time (s),Altitude (m)", (1, 1)))
    report = Report.of("noisy.mcap", _noisy_flight_columns(), simulation)
    assert [flight["events"]["liftoff"] is not None for flight in report.summary["flights"]] == [True]
    assert len(report.charts()["spectra"]) == 2
    page = tmp_path / "noisy.html"
    page.write_text(report.page(), encoding="utf-8")
    open_report(driver, page)
    assert_self_contained(driver)


def _messages(path: Path) -> list[tuple[str, int, int, bytes]]:
    from mcap.reader import make_reader

    with open(path, "rb") as stream:
        return [
            (channel.topic, message.log_time, message.sequence, message.data)
            for _, channel, message in make_reader(stream).iter_messages(log_time_order=False)
        ]


@needs_sim
def test_annotate_writes_the_events_once_into_the_indexed_recording(flight, tmp_path):
    from mcap.reader import make_reader

    path = tmp_path / "annotated.mcap"
    shutil.copyfile(flight.path, path)
    path.chmod(0o640)
    summary = report_json(path, "--annotate")
    again = tyrn("report", path, "--annotate")  # replaces the first annotation
    assert again.returncode == 0 and again.stdout.startswith("Wrote the events into"), again.stderr

    assert stat.S_IMODE(path.stat().st_mode) == 0o640
    assert _messages(path) == _messages(flight.path)
    with open(path, "rb") as stream:
        reader = make_reader(stream)
        records = [record for record in reader.iter_metadata() if record.name == FLIGHT_EVENTS]
        summary_section = reader.get_summary()
    assert len(records) == 1
    assert summary_section is not None and summary_section.chunk_indexes
    events = summary["flights"][0]["events"]
    expected = {f"flight_1.{name}": repr(time) for name, time in events.items()}
    assert {key: value for key, value in records[0].metadata.items() if key.startswith("flight_")} == expected
    recording = read_recording(path)
    assert recording.metadata[FLIGHT_EVENTS] == records[0].metadata
    # What the recorder wrote about the board is kept.
    assert {name for name in read_recording(flight.path).metadata} < set(recording.metadata)


@needs_sim
def test_compare_with_the_simulator_s_own_trajectory_differs_by_almost_nothing(flight, driver, tmp_path):
    csv = _truth_csv(flight, tmp_path / "sim.csv")
    page = tmp_path / "compared.html"
    compared = report_json(flight.path, "--compare", csv, "-o", page)["flights"][0]["simulation"]
    assert compared["columns"]["altitude"] == "Altitude (ft)"
    assert abs(compared["apogee_seconds"]["difference"]) < 0.1
    assert abs(compared["apogee_meters"]["difference"]) < 0.01 * compared["apogee_meters"]["simulated"]
    assert abs(compared["burnout_seconds"]["difference"]) < 0.3
    open_report(driver, page)
    assert_self_contained(driver)
    labels = driver.execute_script("return [...document.querySelectorAll('.u-legend .u-label')].map(l => l.textContent)")
    assert labels.count("simulated") == 3


def _trajectory(time: np.ndarray) -> tuple[np.ndarray, np.ndarray, np.ndarray]:
    """A rocket that lifts off at 1 s, boosts at 40 m/s² for 2 s, then coasts without drag."""
    boost = np.clip(time - 1.0, 0.0, 2.0)
    coast = np.clip(time - 3.0, 0.0, None)
    velocity = 40.0 * boost - G * coast
    altitude = 20.0 * boost**2 + 80.0 * coast - G / 2 * coast**2
    acceleration = np.where(time < 1.0, 0.0, np.where(time < 3.0, 40.0, -G))
    return altitude, velocity, acceleration


def _table(headings: str, factors: tuple[float, ...], separator: str = ",", prefix: str = "") -> str:
    time = np.arange(0.0, 12.0, 0.01)
    columns = [time * factors[0], *(values / factor for values, factor in zip(_trajectory(time), factors[1:]))]
    rows = [separator.join(f"{value:.8g}" for value in row) for row in np.column_stack(columns)]
    return prefix + headings + "\n" + "\n".join(rows) + "\n"


def _doubled_row(text: str, start: str) -> str:
    lines = text.split("\n")
    at = next(i for i, line in enumerate(lines) if line.startswith(start))
    return "\n".join([*lines[: at + 1], *lines[at:]])


@pytest.mark.parametrize(
    "text, columns",
    [
        (_table("# Time (s),Altitude (m),Vertical velocity (m/s),Vertical acceleration (m/s²)", (1, 1, 1, 1), prefix="# made by hand\n"), None),
        (_table("Time [ms];Altitude [ft];Vertical velocity [ft/s];Vertical acceleration [G]", (1000, FOOT, FOOT, G), ";"), None),
        (_table("t,alt,vz,az", (1, 1, 1, 1)), None),
        (_table("T,H,V,A", (1, FOOT, 1, 1)), "time=T,altitude=H:ft,velocity=V,acceleration=A"),
        (_table("Time (s),Altitude (m)", (1, 1)), None),  # velocity and acceleration derived
        # A row of nan and a repeated row, as a simulator writes at an event.
        (_doubled_row(_table("Time,Altitude", (1, 1)).replace("\n5,", "\nnan,nan\n5,", 1), "6,"), None),
    ],
    ids=["comment-heading", "brackets-feet-ms-g", "short-names", "mapped", "time-and-altitude-only", "nan-and-repeated-rows"],
)
def test_a_simulator_s_csv_is_read_in_si_with_its_liftoff_burnout_and_apogee(text, columns):
    simulation = read_simulation(text, column_map(columns) if columns else None)
    assert simulation.liftoff == pytest.approx(1.0, abs=0.02)
    assert simulation.burnout == pytest.approx(3.0, abs=0.03)
    # The coast tops out 80 / g seconds after burnout, at 80 m + 80² / 2g.
    assert simulation.apogee == pytest.approx(3.0 + 80.0 / G, abs=0.02)
    assert simulation.apogee_meters == pytest.approx(80.0 + 80.0**2 / (2 * G), rel=1e-3)
    altitude, velocity, _ = _trajectory(simulation.time)
    assert np.allclose(simulation.altitude, altitude, atol=1e-3) and np.allclose(simulation.velocity, velocity, atol=0.5)


@pytest.mark.parametrize(
    "text, columns, message",
    [
        ("Distance,Speed\n1,2\n3,4\n", None, "no column of time and altitude among 'Distance', 'Speed'"),
        ("Time (s),Speed\n1,2\n3,4\n", None, "no column of altitude among 'Time (s)', 'Speed'"),
        ("Time (fortnights),Altitude (m)\n1,2\n3,4\n", None, "column 'Time (fortnights)' is in 'fortnights'"),
        ("T,H\n1,2\n3,4\n", "time=T,altitude=Height", "--columns names 'Height', which is no column"),
        ("T,H\n1,2\n3,4\n", "time=T,height=H", "--columns takes ROLE=HEADING pairs"),
        ("# only comments\n", None, "it holds no rows of numbers"),
        ("Time (s),Altitude (m)\n1,2\n", None, "fewer than two rows"),
    ],
)
def test_a_csv_that_is_no_trajectory_is_refused_in_one_line(text, columns, message):
    with pytest.raises(SimulationError) as refused:
        read_simulation(text, column_map(columns) if columns else None)
    assert message in str(refused.value) and "\n" not in str(refused.value)


def test_thinning_keeps_every_peak_and_the_page_small():
    time = np.arange(600_000) / 1000.0
    values = np.sin(time)
    values[123_457], values[400_001] = 50.0, -50.0  # one-sample spikes
    kept_time, kept = thinned(time, values, buckets=1000)
    assert len(kept) <= 2002 and max(kept) == 50.0 and min(kept) == -50.0
    assert kept_time == sorted(kept_time) and (kept_time[0], kept_time[-1]) == (0.0, 599.999)
    short = thinned(time[:100], values[:100])
    assert len(short[1]) == 100


@pytest.mark.parametrize("frequency, amplitude", [(50.0, 1.0), (180.0, 3.0)])
def test_the_spectrum_peaks_at_a_vibration_and_holds_its_power(frequency, amplitude):
    period = 0.001
    time = np.arange(4000) * period
    spectrum = welch(amplitude * np.sin(2 * np.pi * frequency * time) + 7.0, period)
    assert spectrum is not None
    step = spectrum.frequency_hz[1]
    assert abs(spectrum.frequency_hz[np.argmax(spectrum.density)] - frequency) <= step
    # Parseval: the density sums to the variance (the constant taken out).
    assert np.sum(spectrum.density) * step == pytest.approx(amplitude**2 / 2, rel=0.05)
    assert welch(np.ones(10), period) is None


def _shadowed_uplot(tmp_path: Path) -> dict[str, str]:
    """An environment in which the uplot package is there without its files."""
    (tmp_path / "uplot").mkdir()
    (tmp_path / "uplot" / "__init__.py").write_text("")
    return {**os.environ, "PYTHONPATH": str(tmp_path)}


@needs_sim
@pytest.mark.parametrize(
    "arguments, message",
    [
        (["{notes}", "--json"], "not an MCAP file"),
        (["{flight}", "-o", "{flight}", "--force"], "is the input"),
        (["{flight}"], "say what to make"),
        (["{flight}", "--json", "--columns", "time=T"], "--columns describes the CSV of --compare"),
        (["{flight}", "--json", "--compare", "{unknown}"], "no column of time and altitude among 'Distance', 'Speed'"),
        (["{flight}", "--json", "--compare", "{missing}"], "cannot read"),
        (["{flight}", "-o", "{out}", "--compare", "{flight}"], "is not a CSV text file"),
        (["{flight}", "-o", "{out}", "{shadow}"], "needs uplot-python, which is not installed"),
        (["{damaged}", "--annotate"], "is damaged"),
        (["{flight}", "--json", "--compare", "{fifo}"], "is not a regular file"),
        (["{flight}", "--json", "--compare", "{unknown}", "--columns", "height=H"], "--columns takes ROLE=HEADING pairs"),
        (["{flight}", "--json", "{appended}"], "standard output is the input"),
    ],
    ids=[
        "not-mcap", "output-is-input", "nothing-asked", "columns-alone", "unknown-columns", "missing-csv", "binary-csv",
        "missing-extra", "damaged-annotate", "fifo-csv", "bad-columns", "json-into-input",
    ],
)
def test_bad_input_is_refused_in_one_line_and_changes_nothing(flight, tmp_path, arguments, message):
    recording = tmp_path / "flight.mcap"
    shutil.copyfile(flight.path, recording)
    before = recording.read_bytes()
    notes = tmp_path / "notes.mcap"
    notes.write_text("not a recording\n")
    unknown = tmp_path / "unknown.csv"
    unknown.write_text("Distance,Speed\n1,2\n")
    fifo = tmp_path / "sim.fifo"
    os.mkfifo(fifo)  # never written: opening it would wait for ever
    damaged = tmp_path / "damaged.mcap"
    spoiled = bytearray(before)
    spoiled[len(spoiled) // 2] ^= 0xFF  # inside a chunk: its checksum fails
    damaged.write_bytes(spoiled)
    names = {
        "flight": recording, "notes": notes, "unknown": unknown, "missing": tmp_path / "nope.csv",
        "out": tmp_path / "out.html", "damaged": damaged, "fifo": fifo,
    }
    env = _shadowed_uplot(tmp_path) if "{shadow}" in arguments else None
    argv = [a.format(**names) for a in arguments if a not in ("{shadow}", "{appended}")]
    with contextlib.ExitStack() as stack:
        # {appended}: the shell's `>> FILE` naming the recording.
        stdout = stack.enter_context(open(recording, "ab")) if "{appended}" in arguments else subprocess.PIPE
        done = subprocess.run(
            [sys.executable, "-m", "tyrn", "report", *argv], stdout=stdout, stderr=subprocess.PIPE, text=True, env=env, timeout=120
        )
    assert done.returncode == 1
    # A damaged recording is read all the same, with a note saying what was lost.
    lines = [line for line in done.stderr.splitlines() if not line.startswith("Note: ")]
    assert len(lines) == 1 and lines[0].startswith("tyrn: ") and message in lines[0], done.stderr
    assert recording.read_bytes() == before and damaged.read_bytes() == spoiled
    assert not (tmp_path / "out.html").exists()
