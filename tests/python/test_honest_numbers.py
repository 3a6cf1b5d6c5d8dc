"""What the commands count and print adds up: packets that queued before a command began
are dropped, the count, the times and the rate agree with each other and with the board's
clock, every --fields takes the same names, and plots show the board's own time."""

from __future__ import annotations

import csv
import io
import re

import pytest

from tyrn import fields
from tyrn.cli.main import main
from tyrn.cli.stream import StreamResult, collect
from tyrn.telemetry import QueuedBefore, Tally
from tyrn_client import TYRNDataPacket
from conftest import needs_sim, tyrn
from test_cli import board  # noqa: F401  (a fixture)
from test_recording import write_recording


def at(*stamps: float) -> list[TYRNDataPacket]:
    return [TYRNDataPacket(stamp, *[0.0] * 17) for stamp in stamps]


def stamps(batch: list[TYRNDataPacket]) -> list[float]:
    return [packet.timestamp_seconds for packet in batch]


@pytest.mark.parametrize(
    ("polls", "kept", "dropped"),
    [
        # (host seconds since the start, board stamps of the poll) per poll.
        # A second of backlog in the first poll, 0.05 s after the start: only its last 0.05 s stays.
        ([(0.05, [9.0, 9.5, 9.96, 10.0]), (0.06, [10.01])], [9.96, 10.0, 10.01], 2),
        # A first poll that came late keeps as much board time as the command ran.
        ([(0.0, []), (0.5, [9.0, 9.4, 9.6, 10.0])], [9.6, 10.0], 2),
        # Nothing queued: everything stays.
        ([(0.01, [3.0]), (0.02, [3.01, 3.02])], [3.0, 3.01, 3.02], 0),
        # Once a packet is kept, a board clock that restarts (a reboot) drops nothing more.
        ([(0.01, [7.0]), (0.02, [0.001, 0.002])], [7.0, 0.001, 0.002], 0),
    ],
    ids=["backlog", "late-first-poll", "nothing-queued", "reboot-after-start"],
)
def test_packets_that_queued_before_the_start_are_dropped_by_the_boards_clock(polls, kept, dropped):
    now = [0.0]
    fresh = QueuedBefore(0.0, clock=lambda: now[0])
    got: list[float] = []
    for seconds, batch in polls:
        now[0] = seconds
        got += stamps(fresh(at(*batch)))
    assert (got, fresh.dropped) == (kept, dropped)


@pytest.mark.parametrize(
    ("batches", "host_seconds", "text"),
    [
        ([at(1.0, 1.01, 1.02, 1.03, 1.04)], 0.06, "5 packets in 0.06 s: 0.05 s of board time, 100.0 packets/s"),
        ([at(0.0), at(*[i / 100 for i in range(1, 800)])], 8.03, "800 packets in 8.03 s: 8.00 s of board time, 100.0 packets/s"),
        ([at(2.0)], 0.5, "1 packet in 0.50 s"),
        ([], 1.0, "0 packets in 1.00 s"),
        ([at(5.0, 5.01), at(0.01)], 0.2, "3 packets in 0.20 s"),  # the board's clock went back
    ],
    ids=["count-5", "eight-seconds", "one", "none", "reboot"],
)
def test_the_summary_count_over_the_board_time_is_the_rate(batches, host_seconds, text):
    tally = Tally()
    for batch in batches:
        tally.add(batch)
    assert tally.summary(host_seconds) == text


class ScriptedPort:
    """Polls return the script's batches in turn, then nothing; each poll moves the clock."""

    def __init__(self, script: list[list[TYRNDataPacket]], now: list[float], step: float) -> None:
        self.script, self.now, self.step = script, now, step

    def get_data_packets(self, block: bool = False) -> list[TYRNDataPacket]:
        self.now[0] += self.step
        return self.script.pop(0) if self.script else []


class NoSignals:
    """Stands for StopSignals: no signal comes, and the wait between polls takes no time."""

    received = None

    def wait_for(self, seconds: float) -> None:
        return None


def test_stream_counts_only_what_came_after_it_began():
    now = [100.0]
    backlog = at(*[5.0 + i / 100 for i in range(69)])  # 0.68 s queued before the start
    port = ScriptedPort([backlog + at(5.69), at(5.70, 5.71), at(5.72, 5.73)], now, 0.01)
    seen: list[float] = []
    result = collect(
        port,
        lambda batch, host_time, result: seen.extend(stamps(batch)),
        count=5,
        duration=None,
        first_packet_timeout=5.0,
        signals=NoSignals(),
        clock=lambda: now[0],
    )
    assert seen == [5.68, 5.69, 5.70, 5.71, 5.72]  # within the 0.01 s the first poll took
    assert (result.packets, result.stale) == (5, 68)
    assert result.summary() == "5 packets in 0.03 s: 0.05 s of board time, 100.0 packets/s"


@needs_sim
def test_stream_of_a_board_that_ran_before_shows_only_this_runs_packets(board):  # noqa: F811
    result = tyrn("stream", board.port, "--duration", "1", "--csv", "-")
    assert result.returncode == 0, result.stderr
    rows = list(csv.reader(io.StringIO(result.stdout)))[1:]
    host, board_time, rate = map(
        float, re.match(r"Received \d+ packets in ([\d.]+) s: ([\d.]+) s of board time, ([\d.]+) packets/s", result.stderr).groups()
    )
    span = float(rows[-1][1]) - float(rows[0][1])
    # No backlog from before the start (which spans the second or so the command took to
    # start); the margin allows for a loaded machine delivering the board's packets in bursts.
    assert span <= host + 0.2
    assert rate == pytest.approx(len(rows) / board_time, rel=0.01) and rate == pytest.approx(100, abs=2)


@pytest.mark.parametrize("command", [["stream", "PORT"], ["record", "PORT", "-o", "r.mcap"], ["calibrate", "PORT"]])
def test_a_duration_of_zero_is_a_usage_error(command, capsys):
    with pytest.raises(SystemExit) as exited:
        main([*command, "--duration", "0"])
    assert exited.value.code == 2 and "must be greater than 0, got '0'" in capsys.readouterr().err


@pytest.fixture
def flight(tmp_path):
    packets = [TYRNDataPacket(2.0 + i / 100, *[float(k) for k in range(1, 18)]) for i in range(10)]
    return write_recording(tmp_path / "flight.mcap", [(10**18, packets)])


@pytest.mark.parametrize(
    ("given", "header"),
    [
        ("alt,vz", "host_time_ns,est_position_z_meters,est_velocity_z_meters_per_s"),
        ("est_position_z_meters,vz,alt", "host_time_ns,est_position_z_meters,est_velocity_z_meters_per_s"),
        ("tilt,host_time_ns", "host_time_ns,est_tilt_angle_degrees"),
    ],
)
def test_dump_takes_the_short_and_the_long_field_names(given, header, flight, capsysbinary):
    assert main(["dump", str(flight), "--fields", given]) == 0
    lines = capsysbinary.readouterr().out.decode().splitlines()
    assert lines[0] == header and len(lines) == 11


def test_every_field_has_one_short_name_and_a_unit_where_it_has_one():
    shorts = [field.short for field in fields.FIELDS]
    assert len(set(shorts)) == len(shorts) and not set(shorts) & {field.name for field in fields.FIELDS}
    assert fields.BY_NAME["tilt"].heading == "tilt deg"
    assert [field.short for field in fields.FIELDS if not field.unit] == ["mach", "qw", "qx", "qy", "qz"]
    # One spelling, readable in any terminal and CSV heading.
    assert all(field.unit.isascii() for field in fields.FIELDS)


def test_the_flight_plots_and_their_axes_come_from_the_field_table():
    from tyrn.cli import plot

    assert [(p.key, p.title, p.unit, p.fields) for p in fields.PLOTS] == [
        ("altitude", "Altitude", "m", ("est_position_z_meters",)),
        ("velocity", "Vertical velocity", "m/s", ("est_velocity_z_meters_per_s",)),
        ("acceleration", "Vertical acceleration (world frame)", "g", ("raw_rotated_acceleration_z_gs",)),
        ("tilt", "Tilt", "deg", ("est_tilt_angle_degrees",)),
        ("mach", "Mach number", "", ("est_mach_number",)),
        ("magnetic", "Magnetic field", "uT", tuple(f"magnetic_field_{axis}_microteslas" for axis in "xyz")),
    ]
    assert plot.DEFAULT_PANELS == tuple((p.title, p.unit, p.fields) for p in fields.PLOTS)
    assert plot.field_panel("mx") == ("Magnetic field x", "uT", ("magnetic_field_x_microteslas",))


def test_plot_takes_short_field_names_and_shows_the_boards_own_time(flight, tmp_path, capsys, monkeypatch):
    pyplot = pytest.importorskip("matplotlib.pyplot")
    from tyrn.cli import plot

    figures = []
    monkeypatch.setattr(plot, "save", lambda figure, path, picture_format: figures.append(figure))
    assert main(["plot", str(flight), "--fields", "alt,vz", "-o", str(tmp_path / "p.png")]) == 0
    (figure,) = figures
    altitude, velocity = figure.axes
    assert altitude.get_ylabel() == "Altitude\n(m)" and velocity.get_ylabel() == "Vertical velocity\n(m/s)"
    assert velocity.get_xlabel() == "board time (s since the board started)"
    assert altitude.lines[0].get_xdata()[0] == pytest.approx(2.0)  # not moved to 0
    pyplot.close(figure)
    assert main(["plot", str(flight), "--fields", "host_time_ns", "-o", str(tmp_path / "q.png")]) == 1
    assert "names no packet field to draw" in capsys.readouterr().err and not figures[1:]
