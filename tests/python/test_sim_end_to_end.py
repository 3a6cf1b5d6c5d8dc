"""The client against the simulated board: every TYRNClient method over a real pseudo-terminal,
telemetry checked against the simulated motion, and the board's own count of what crossed the
wire (its status report) checked against what the client delivered.

Needs tyrn-sim (installed with the package, or named by TYRN_SIM); skipped when it cannot be
found.
"""

from __future__ import annotations

import math
import re
import time
from collections import Counter

import numpy as np
import pytest

from conftest import eventually
from tyrn_client import (CalibrationValues, DeviceConfig, DeviceInfo, DeviceProtocol,
                         TYRNClient, TYRNDataPacket)

sim = pytest.importorskip("tyrn.sim", reason="tyrn is not installed")
from tyrn.logfile import write_log  # noqa: E402


def _simulator_available() -> bool:
    try:
        sim.find_sim()
    except sim.SimulatorError:
        return False
    return True


pytestmark = pytest.mark.skipif(not _simulator_available(), reason="tyrn-sim cannot be found")

STANDARD_GRAVITY = 9.80665
# The air constant the client derives Mach numbers with: 1.4 * 287.05.
GAMMA_R = 401.86996
IDENTITY = [1.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 1.0]


# --- helpers -------------------------------------------------------------------------------


@pytest.fixture
def board():
    """Starts simulators: board(profile, *extra_args, frequency=100); all stopped at the end."""
    running = []

    def start(profile: str = "rest", *extra_args: str, frequency: int = 100):
        simulator = sim.Simulator(profile=profile, frequency=frequency, extra_args=extra_args)
        simulator.start()
        running.append(simulator)
        return simulator

    yield start
    for simulator in reversed(running):
        simulator.stop()  # also collects one that ended by itself


@pytest.fixture
def connect():
    """Opens and starts a client on a simulator's port; every client is stopped at the end."""
    clients = []

    def open_started(simulator, timeout: float = 0.1) -> TYRNClient:
        client = TYRNClient(simulator.port, timeout=timeout)
        clients.append(client)
        client.start()
        return client

    yield open_started
    for client in clients:
        client.stop()


def next_packets(client: TYRNClient) -> list[TYRNDataPacket]:
    """The client's next delivery of packets, waited for; none once its time-out passes."""
    try:
        return client.get_data_packets(block=True)
    except OSError as timed_out:
        if timed_out.args != ("timed out waiting on channel",):
            raise
        return []


def collect(client: TYRNClient, seconds: float) -> list[TYRNDataPacket]:
    """Every packet the client delivers within `seconds` (the board streams in real time)."""
    packets = []
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        packets += next_packets(client)
    return packets + client.get_data_packets()


def collect_until(client: TYRNClient, done, timeout: float = 10.0) -> list[TYRNDataPacket]:
    """Packets until done(packets) holds; fails after `timeout` seconds."""
    packets = []
    deadline = time.monotonic() + timeout
    while not done(packets):
        assert time.monotonic() < deadline, f"gave up after {len(packets)} packets"
        packets += next_packets(client)
    return packets


def collect_until_silent(client: TYRNClient) -> list[TYRNDataPacket]:
    """Packets until none has come for the client's time-out: a silent board's last ones."""
    packets = []
    while delivered := next_packets(client):
        packets += delivered
    return packets


def wait_for_status(simulator, done, timeout: float = 5.0) -> dict:
    """The first status report for which done(report) holds, or the last one after
    `timeout`. Each report is a round trip to the board, which paces the loop."""
    deadline = time.monotonic() + timeout
    while True:
        report = simulator.status()
        if done(report) or time.monotonic() > deadline:
            return report


def field(packet: TYRNDataPacket) -> np.ndarray:
    return np.array([packet.magnetic_field_x_microteslas, packet.magnetic_field_y_microteslas,
                     packet.magnetic_field_z_microteslas])


def on_grid(timestamps: list[float], period: float) -> bool:
    """Consecutive device timestamps one period apart."""
    return all(b - a == pytest.approx(period, abs=1e-6) for a, b in zip(timestamps, timestamps[1:]))


def as_f32(numbers) -> list[float]:
    """Numbers as the board keeps them; its status report prints the shortest float32 text."""
    return np.asarray(numbers, dtype=np.float32).tolist()


def standard_atmosphere(altitude_meters: float) -> tuple[float, float]:
    """(temperature in C, pressure in Pa) of the standard atmosphere below 11 km."""
    kelvin = 288.15 - 0.0065 * altitude_meters
    return kelvin - 273.15, 101325.0 * (kelvin / 288.15) ** 5.25588


# --- lifecycle and queries -----------------------------------------------------------------


def test_client_opens_the_port_stopped_streams_once_started_and_restarts(board):
    simulator = board()
    client = TYRNClient(simulator.port, baud_rate=2000000, timeout=0.5)
    try:
        assert client.is_running() is False
        assert client.get_data_packets() == []  # nothing is read before start()

        client.start()
        assert client.is_running() is True
        first = client.get_data_packets(block=True)
        assert first and all(type(packet) is TYRNDataPacket for packet in first)

        client.stop()
        assert client.is_running() is False
        client.stop()

        with client as entered:
            assert entered is client and client.is_running() is True
            client.get_data_packets()
            again = client.get_data_packets(block=True)
            assert again and again[0].timestamp_seconds > first[-1].timestamp_seconds
        assert client.is_running() is False
        client.ensure_ok()
    finally:
        client.stop()


def test_queries_return_the_boards_identity_settings_and_calibration(board, connect):
    simulator = board("rest", "--device-id", "0x0102030405060708", "--firmware", "2.5.1",
                      "--name", "pad 39A", frequency=200)
    client = connect(simulator)

    info = client.get_device_info(timeout_seconds=2.0)
    assert type(info) is DeviceInfo
    assert (info.id, info.firmware_version) == (0x0102030405060708, "2.5.1")

    config = client.get_device_config(timeout_seconds=2.0)
    assert type(config) is DeviceConfig
    assert (config.name, config.frequency, config.protocol) == ("pad 39A", 200, DeviceProtocol.USB)

    values = client.get_calibration(timeout_seconds=2.0)
    assert type(values) is CalibrationValues
    stored = simulator.status()["calibration"]
    for name, expected in stored.items():
        assert getattr(values, name) == as_f32(expected), name
    assert values.magnetometer_scale_matrix == IDENTITY

    assert client.cancel(timeout_seconds=2.0) is True
    client.ensure_ok()
    report = simulator.status()
    assert report["commands"] == {"1": 1, "2": 1, "8": 1, "255": 1}
    assert report["responses"] == report["commands"]
    assert report["rejected_frames"] == 0


def test_new_device_config_is_stored_and_the_stream_follows_its_rate(board, connect):
    simulator = board()
    client = connect(simulator)
    collect(client, 0.2)

    assert client.set_device_config("bench", 50, DeviceProtocol.UART, timeout_seconds=2.0) is True
    config = client.get_device_config(2.0)
    assert (config.name, config.frequency, config.protocol) == ("bench", 50, DeviceProtocol.UART)
    assert simulator.status()["config"] == {"name": "bench", "frequency": 50, "protocol": 2}

    collect(client, 0.1)  # packets of the old rate still on the way
    started = time.monotonic()
    packets = collect(client, 1.0)
    elapsed = time.monotonic() - started
    stamps = [packet.timestamp_seconds for packet in packets]
    assert on_grid(stamps, 0.02)
    assert 0.8 * 50 * elapsed <= len(packets) <= 1.2 * 50 * elapsed + 2

    # A rate the board cannot keep is refused and changes nothing.
    assert client.set_device_config("fast", 20000, DeviceProtocol.SPI, 2.0) is False
    config = client.get_device_config(2.0)
    assert (config.name, config.frequency, config.protocol) == ("bench", 50, DeviceProtocol.UART)


def test_calibration_writes_are_stored_in_row_major_order_and_applied(board, connect):
    simulator = board("tumble")
    client = connect(simulator)
    truth = simulator.status()

    accel = ([0.01, -0.02, 0.03], [1.0, 0.1, 0.2, 0.3, 1.1, 0.4, 0.5, 0.6, 1.2])
    gyro = ([-0.5, 0.25, 0.125], [0.9, -0.1, 0.0, 0.05, 0.95, -0.2, 0.0, 0.3, 1.05])
    assert client.set_imu_calibration(*accel, *gyro, timeout_seconds=2.0) is True

    offsets = truth["hard_iron_offset"]
    matrix = np.linalg.inv(np.reshape(truth["soft_iron_matrix"], (3, 3))).ravel().tolist()
    assert client.set_magnetometer_calibration(offsets, matrix, timeout_seconds=2.0) is True

    values = client.get_calibration(2.0)
    expected = {
        "imu_accelerometer_offsets": accel[0], "imu_accelerometer_scale_matrix": accel[1],
        "imu_gyroscope_offsets": gyro[0], "imu_gyroscope_scale_matrix": gyro[1],
        "magnetometer_offsets": offsets, "magnetometer_scale_matrix": matrix,
    }
    stored = simulator.status()["calibration"]
    for name, numbers in expected.items():
        assert getattr(values, name) == as_f32(numbers), name
        assert as_f32(stored[name]) == getattr(values, name), name

    # The board now corrects its readings with the true inverse distortion: the turning board
    # sees the earth's field at its full 48 uT in every orientation.
    collect(client, 0.1)
    lengths = [np.linalg.norm(field(packet)) for packet in collect(client, 0.5)]
    assert len(lengths) > 30
    assert np.mean(lengths) == pytest.approx(48.0, abs=0.2)
    assert np.std(lengths) < 0.6


def test_refused_and_unanswered_commands_give_false_or_none(board, connect):
    simulator = board("rest", "--reject", "3", "--reject", "255", "--never-answer", "1",
                      "--never-answer", "6")
    client = connect(simulator)

    assert client.set_device_config("x", 10, DeviceProtocol.I2C, timeout_seconds=2.0) is False
    assert client.cancel(timeout_seconds=2.0) is False
    assert client.get_device_info(timeout_seconds=0.3) is None
    assert client.set_magnetometer_calibration([0, 0, 0], IDENTITY, timeout_seconds=0.3) is False
    # Nothing left over from those confuses the next exchange.
    assert client.get_device_config(2.0).frequency == 100

    report = simulator.status()
    assert report["commands_rejected"] == {"3": 1, "255": 1}
    assert report["commands_unanswered"] == {"1": 1, "6": 1}
    assert report["config"]["frequency"] == 100


def test_reboot_silences_the_board_then_it_streams_from_a_restarted_clock(board, connect):
    simulator = board("rest", "--reboot-seconds", "0.8")
    client = connect(simulator, timeout=0.2)
    before = collect(client, 0.3)
    assert before

    assert client.reboot() is None
    rebooted_at = time.monotonic()
    assert client.get_device_info(timeout_seconds=0.2) is None  # a booting board is deaf
    client.get_data_packets()
    with pytest.raises(OSError) as silence:
        client.get_data_packets(block=True)
    assert silence.value.args == ("timed out waiting on channel",)

    after = collect_until(client, lambda packets: len(packets) >= 20, timeout=5.0)
    gap = time.monotonic() - rebooted_at
    stamps = [packet.timestamp_seconds for packet in after]
    assert stamps[0] == 0.0 and on_grid(stamps, 0.01)
    assert gap >= 0.6
    assert client.get_device_info(2.0) is not None

    report = simulator.status()
    assert report["reboots"] == 1 and report["rebooting"] is False
    assert report["commands_unanswered"] == {"1": 1}  # only the query sent while booting


# --- telemetry against the simulated motion ------------------------------------------------


def test_board_at_rest_reads_one_g_up_no_tilt_and_sea_level_air(board, connect):
    simulator = board("rest", "--ideal-imu")  # the readings are compared with the motion itself
    client = connect(simulator)
    packets = collect(client, 0.5)
    assert len(packets) >= 30
    assert on_grid([packet.timestamp_seconds for packet in packets], 0.01)

    truth = simulator.status()
    # The magnetometer's reading: distortion applied to the field in the sensor frame, which
    # sits turned -45 degrees about z on a level board.
    c = math.sqrt(0.5)
    to_sensor = np.array([[c, c, 0.0], [-c, c, 0.0], [0.0, 0.0, 1.0]])
    soft_iron = np.reshape(truth["soft_iron_matrix"], (3, 3))
    expected_field = soft_iron @ to_sensor @ truth["earth_field_world_microteslas"]
    expected_field += truth["hard_iron_offset"]

    temperature, pressure = standard_atmosphere(0.0)
    for packet in packets:
        world = (packet.raw_rotated_acceleration_x_gs, packet.raw_rotated_acceleration_y_gs,
                 packet.raw_rotated_acceleration_z_gs)
        assert world == pytest.approx((0.0, 0.0, 1.0), abs=1e-5)
        assert packet.est_tilt_angle_degrees == pytest.approx(0.0, abs=0.05)
        assert packet.temperature_celsius == pytest.approx(temperature, abs=1e-3)
        assert packet.pressure_pascals == pytest.approx(pressure, abs=0.5)
        assert packet.est_mach_number == 0.0
        assert (packet.est_position_z_meters, packet.est_velocity_z_meters_per_s) == (0.0, 0.0)
        assert np.linalg.norm(field(packet) - expected_field) < 2.0  # 0.3 uT noise per axis
    mean_field = np.mean([field(packet) for packet in packets], axis=0)
    assert np.linalg.norm(mean_field - expected_field) < 0.3


def test_flight_telemetry_follows_the_pad_and_the_boost(board, connect):
    simulator = board("flight", "--ideal-imu")  # the readings are compared with the motion itself
    client = connect(simulator)
    packets = collect_until(client, lambda got: got and got[-1].timestamp_seconds >= 3.5)

    pad = [p for p in packets if p.timestamp_seconds < 1.9]
    boost = [p for p in packets if 2.1 <= p.timestamp_seconds <= 3.9]
    assert len(pad) > 100 and len(boost) > 100

    for packet in pad:
        assert packet.raw_rotated_acceleration_z_gs == pytest.approx(1.0, abs=1e-5)
        assert packet.est_mach_number == 0.0 and packet.est_position_z_meters == 0.0

    boost_g = 1.0 + 50.0 / STANDARD_GRAVITY  # 5.1 g net thrust on top of gravity
    machs = [packet.est_mach_number for packet in boost]
    assert all(b > a for a, b in zip(machs, machs[1:])), "Mach must rise through the boost"
    assert machs[-1] > 0.15
    for packet in boost:
        assert packet.raw_rotated_acceleration_z_gs == pytest.approx(boost_g, rel=2e-3)
        assert 0.0 < packet.est_tilt_angle_degrees < 10.0  # a slow pitch-over
        temperature, pressure = standard_atmosphere(packet.est_position_z_meters)
        assert packet.temperature_celsius == pytest.approx(temperature, abs=1e-3)
        assert packet.pressure_pascals == pytest.approx(pressure, rel=1e-5)
        sound = math.sqrt((packet.temperature_celsius + 273.15) * GAMMA_R)
        assert packet.est_mach_number == pytest.approx(packet.est_velocity_z_meters_per_s / sound,
                                                       rel=1e-5)
    pressures = [packet.pressure_pascals for packet in boost]
    assert pressures[-1] < pressures[0] - 400  # some 50 m climbed


def test_a_flight_waiting_for_its_client_lifts_off_two_seconds_after_the_port_is_opened(board, connect):
    simulator = board("flight", "--wait-for-client")
    # The board's clock runs from the start: past the lift-off it would have had on its own.
    opened = wait_for_status(simulator, lambda report: report["elapsed_seconds"] > 3.0)["elapsed_seconds"]
    assert opened > 3.0
    client = connect(simulator)
    packets = collect_until(client, lambda got: got and got[-1].pressure_pascals < got[0].pressure_pascals - 50)
    lift_off = next(p.timestamp_seconds for p in packets if p.pressure_pascals < packets[0].pressure_pascals)
    # Opened a little after the report's time; the open reaches the board within a loaded machine's stall.
    assert opened + 2.0 <= lift_off < opened + 2.0 + 2.0


# --- mock log replay -----------------------------------------------------------------------


def written_counts(records: list[tuple[str, int]]) -> dict[str, int]:
    counts = Counter(str(ord(kind)) for kind, _ in records)
    counts[str(ord("H"))] = 1
    return dict(counts)


def test_unpaced_replay_delivers_every_record_to_the_board(board, connect, tmp_path):
    simulator = board()
    client = connect(simulator)
    log = tmp_path / "replay.bin"
    records = write_log(log, records=300, rate_hz=100.0, padding=True, seed=5)

    client.start_mock_log_stream(str(log), realtime=False)
    assert client.is_mock_log_streaming() is True  # the header's settle time alone is 100 ms
    assert eventually(lambda: not client.is_mock_log_streaming())
    assert client.stop_mock_log_stream() == 300
    assert client.stop_mock_log_stream() is None  # already collected
    client.ensure_ok()

    expected = written_counts(records)
    report = wait_for_status(simulator, lambda r: r["mock_frames"] == expected
                             and r["commands"].get("255", 0) >= 3)
    assert report["mock_frames"] == expected
    assert report["mock_frames_bad_length"] == 0
    # The stream's closing cancel, then one from each stop call.
    assert report["commands"] == {"5": 1, "255": 3}
    assert report["mock_mode"] is False


def test_unpaced_replay_records_arrive_while_the_board_is_in_mock_mode(board, connect, tmp_path):
    simulator = board()
    client = connect(simulator)
    log = tmp_path / "replay.bin"
    records = write_log(log, records=200, rate_hz=100.0)

    client.start_mock_log_stream(str(log), realtime=False)
    assert eventually(lambda: not client.is_mock_log_streaming())
    assert client.stop_mock_log_stream(cancel_device=False) == 200
    expected = written_counts(records)
    report = wait_for_status(simulator, lambda r: r["mock_frames"] == expected)
    assert report["mock_frames"] == expected
    assert report["mock_frames_outside_mock_mode"] == 0


def test_stopping_a_paced_replay_returns_the_count_that_reaches_the_board(board, connect, tmp_path):
    simulator = board()
    client = connect(simulator)
    log = tmp_path / "long.bin"
    write_log(log, records=2000, rate_hz=100.0)  # 20 s when paced

    client.start_mock_log_stream(str(log), realtime=True, speed=1.0)
    # Past the header and the 75 records of the lead-in, the stream is pacing.
    wait_for_status(simulator, lambda r: sum(r["mock_frames"].values()) >= 76)
    assert client.is_mock_log_streaming() is True
    sent = client.stop_mock_log_stream(cancel_device=True, block=True)
    assert client.is_mock_log_streaming() is False
    assert 75 <= sent < 500

    report = wait_for_status(simulator, lambda r: sum(r["mock_frames"].values()) > sent
                             and r["commands"].get("255", 0) >= 2)
    assert report["mock_frames"]["72"] == 1
    assert sum(report["mock_frames"].values()) - 1 == sent
    # The stop's cancel and the stream's own closing cancel both reach the board.
    assert report["commands"] == {"5": 1, "255": 2}
    assert report["mock_mode"] is False


# --- faults on the line --------------------------------------------------------------------


@pytest.mark.parametrize("faults", [
    ("--corrupt-fraction", "0.1"),
    ("--corrupt-fraction", "0.1", "--drop-fraction", "0.05", "--garbage"),
], ids=["corrupted", "corrupted-dropped-garbled"])
def test_damaged_frames_are_skipped_and_every_intact_one_is_delivered(board, connect, faults):
    # An ideal IMU, so every intact frame carries exactly the board's rest.
    simulator = board("rest", "--ideal-imu", *faults, "--seed", "3", "--reboot-seconds", "1.0")
    client = connect(simulator)

    # Two reboots fence a window of streaming with silence on both sides, so the board's
    # counts at the fences and the packets in between match exactly. Each fence is the board
    # reporting that it reboots, then the link staying silent for the client's time-out.
    collect(client, 0.2)
    client.reboot()
    wait_for_status(simulator, lambda r: r["rebooting"])
    collect_until_silent(client)
    opening = simulator.status()
    assert opening["rebooting"] is True
    # Back up after its second of silence, the board streams some hundred frames.
    wait_for_status(simulator, lambda r: not r["rebooting"]
                    and r["data_frames_sent"] >= opening["data_frames_sent"] + 100)
    client.reboot()
    closing = wait_for_status(simulator, lambda r: r["rebooting"])
    assert closing["rebooting"] is True
    packets = client.get_data_packets() + collect_until_silent(client)
    assert simulator.status()["data_frames_sent"] == closing["data_frames_sent"]

    def window(name: str) -> int:
        return closing[name] - opening[name]

    assert window("data_frames_corrupted") > 0
    assert window("stale_flushes") == 0 and window("data_frames_overflowed") == 0
    # The board counts a dropped frame as not sent.
    assert len(packets) == window("data_frames_sent") - window("data_frames_corrupted")

    stamps = [packet.timestamp_seconds for packet in packets]
    assert stamps == sorted(set(stamps))
    assert all(abs(t * 100 - round(t * 100)) < 1e-6 for t in stamps)
    temperature, pressure = standard_atmosphere(0.0)
    for packet in packets:
        assert (packet.raw_acceleration_x_gs, packet.raw_acceleration_y_gs,
                packet.raw_acceleration_z_gs) == (0.0, 0.0, 1.0)
        assert (packet.est_quaternion_w, packet.est_quaternion_x, packet.est_quaternion_y,
                packet.est_quaternion_z) == (1.0, 0.0, 0.0, 0.0)
        assert packet.temperature_celsius == pytest.approx(temperature, abs=1e-3)
        assert packet.pressure_pascals == pytest.approx(pressure, abs=0.5)
        assert 40.0 < np.linalg.norm(field(packet)) < 70.0
    client.ensure_ok()


def test_hang_up_is_reported_once_and_the_client_stops_cleanly(board, connect):
    simulator = board("rest", "--close-after", "0.5")
    client = connect(simulator)

    # The reader queues its failure before it reports itself ended.
    assert eventually(lambda: not client.is_running())
    with pytest.raises(OSError) as failure:
        client.ensure_ok()
    assert type(failure.value) is OSError and failure.value.args and failure.value.args[0]
    client.ensure_ok()  # reported once
    assert client.is_running() is False
    assert len(client.get_data_packets()) > 0  # what arrived before the hang-up is kept
    client.stop()
    assert client.is_running() is False
    client.ensure_ok()


# --- magnetometer calibration --------------------------------------------------------------


def printed_calibration(text: str) -> tuple[list[float], list[float]]:
    """(offsets, row-major matrix) from the three printed lines."""
    number = r"-?\d+\.\d{6}"
    match = re.search(rf"Calibration result:\n  b = \[(.*)\]\n  A = \[(.*)\]\n", text)
    assert match, text
    offsets = [float(x) for x in re.findall(number, match.group(1))]
    columns = [float(x) for x in re.findall(number, match.group(2))]
    assert len(offsets) == 3 and len(columns) == 9
    return offsets, np.reshape(columns, (3, 3)).T.ravel().tolist()


def test_calibration_on_a_tumbling_board_recovers_its_distortion(board, connect, capfd):
    simulator = board("tumble")
    client = connect(simulator)
    truth = simulator.status()
    hard_iron = np.array(truth["hard_iron_offset"])
    soft_iron = np.reshape(truth["soft_iron_matrix"], (3, 3))

    assert client.run_and_apply_magnetometer_calibration(10.0, apply_timeout_seconds=2.0) is True
    raw = client.get_data_packets()

    values = client.get_calibration(2.0)
    offsets = np.array(values.magnetometer_offsets)
    matrix = np.reshape(values.magnetometer_scale_matrix, (3, 3))
    stored = simulator.status()["calibration"]
    assert as_f32(stored["magnetometer_offsets"]) == values.magnetometer_offsets
    assert as_f32(stored["magnetometer_scale_matrix"]) == values.magnetometer_scale_matrix

    printed_offsets, printed_matrix = printed_calibration(capfd.readouterr().out)
    assert printed_offsets == pytest.approx(offsets, abs=1e-6)
    assert printed_matrix == pytest.approx(matrix.ravel(), abs=1e-6)

    assert np.abs(offsets - hard_iron).max() < 0.5  # microtesla
    inverse = np.linalg.inv(soft_iron)
    scale = np.trace(matrix @ soft_iron) / 3.0
    assert np.abs(matrix - scale * inverse).max() < 0.02 * np.abs(scale * inverse).max()

    # Spread of field lengths: the readings the fit saw, then the board's own corrected stream.
    before = np.linalg.norm([field(packet) for packet in raw], axis=1)
    collect(client, 0.1)
    after = np.linalg.norm([field(packet) for packet in collect(client, 1.0)], axis=1)
    assert len(before) > 800 and len(after) > 50
    assert np.std(before) / np.mean(before) > 0.1
    assert np.std(after) / np.mean(after) < 0.015
