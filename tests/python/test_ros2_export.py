"""tyrn convert --to ros2: the bag reads back with rosbags as the standard sensor_msgs, every
value in SI units and stamped with the board's time on the host's clock; the clock mapping;
and the refusals."""

from __future__ import annotations

import math
import re
import sys
from pathlib import Path

import pytest

from tyrn_client import TYRNDataPacket

pytest.importorskip("mcap", reason="the record extra (mcap) is not installed")
pytest.importorskip("rosbags", reason="the ros2 extra (rosbags) is not installed")

from mcap.reader import make_reader  # noqa: E402
from rosbags.highlevel import AnyReader  # noqa: E402
from rosbags.typesys import Stores, get_typestore  # noqa: E402
from ruamel.yaml import YAML  # noqa: E402

from test_recording import run_main, write_recording  # noqa: E402
from test_recording_damage import chunks, flip  # noqa: E402
from tyrn.extras import install_command  # noqa: E402
from tyrn.recording import load, read_recording  # noqa: E402
from tyrn.recording.board_clock import BoardClock  # noqa: E402

# The factors written out here, not taken from the code under test.
G = 9.80665  # m/s² per g
DEGREE = math.pi / 180  # rad per degree
MICROTESLA = 1e-6  # T per µT
MS = 1_000_000  # ns

HOST_START = 1_765_000_000 * 10**9
BOARD_START = 5.0
PER_BATCH = 25
# How long each batch's newest packet waited for the host: the least of them is the offset.
LATENCIES_MS = [6, 3, 9, 2, 4, 7]


def flight_packet(i: int) -> TYRNDataPacket:
    turn = i * 0.05
    quaternion = (math.cos(turn / 2), 0.0, 0.0, math.sin(turn / 2)) if i != 7 else (0.0, 0.0, 0.0, 0.0)
    return TYRNDataPacket(
        BOARD_START + i * 0.001,
        21.5 + i * 0.01,
        101325.0 - i * 1.5,
        (i % 7 - 3) * 0.25, 0.125 * i, -1.0,
        (i % 5 - 2) * 10.5, 3.0 - i, 90.0,
        20.5 + i, -3.25, 41.0,
        i * 0.5, 2.0, *quaternion,
    )  # fmt: skip


def write_flight(path: Path) -> Path:
    """Batches as the recorder writes them: each stamped when the host fetched it."""
    batches = []
    for k, latency in enumerate(LATENCIES_MS):
        packets = [flight_packet(k * PER_BATCH + i) for i in range(PER_BATCH)]
        newest = round(packets[-1].timestamp_seconds * 1e9)
        batches.append((HOST_START + newest + latency * MS, packets))
    return write_recording(path, batches)


def expected_stamp(board_seconds: float) -> int:
    return round(board_seconds * 1e9) + HOST_START + min(LATENCIES_MS) * MS


def messages(bag: Path, store: Stores) -> dict[str, list]:
    """Each topic's (log time, type, message, definition), in the bag's order."""
    found: dict[str, list] = {}
    with AnyReader([bag], default_typestore=get_typestore(store)) as reader:
        for connection, log_time, raw in reader.messages():
            message = reader.deserialize(raw, connection.msgtype)
            found.setdefault(connection.topic, []).append((log_time, connection.msgtype, message, connection.msgdef.data))
    return found


def stamp_of(message) -> int:
    return message.header.stamp.sec * 10**9 + message.header.stamp.nanosec


@pytest.mark.parametrize(
    ("store", "options", "frame"),
    [(Stores.ROS2_HUMBLE, [], "tyrn"), (Stores.ROS2_JAZZY, ["--frame-id", "imu_link"], "imu_link")],
    ids=["humble", "jazzy"],
)
def test_the_bag_holds_every_packet_as_standard_messages_in_si_units_at_the_mapped_board_time(
    store, options, frame, tmp_path, capsysbinary
):
    source = write_flight(tmp_path / "flight.mcap")
    bag = tmp_path / "bag.mcap"
    status, out, err = run_main(["convert", source, "--to", "ros2", "-o", bag, *options], capsysbinary)
    assert (status, err) == (0, "")
    recording = load(source)
    count = recording.packets
    assert out.startswith(f"Wrote {count:,} packets as {4 * count:,} messages on /tyrn/imu, ")

    found = messages(bag, store)
    types = {topic: {row[1] for row in rows} for topic, rows in found.items()}
    assert types == {
        "/tyrn/imu": {"sensor_msgs/msg/Imu"},
        "/tyrn/magnetic_field": {"sensor_msgs/msg/MagneticField"},
        "/tyrn/pressure": {"sensor_msgs/msg/FluidPressure"},
        "/tyrn/temperature": {"sensor_msgs/msg/Temperature"},
    }
    for rows in found.values():
        assert len(rows) == count
        definition = get_typestore(store).generate_msgdef(rows[0][1], ros_version=2)[0]
        assert rows[0][3] == definition  # the full definition, as this distribution has it
        for i, (log_time, _, message, _) in enumerate(rows):
            stamp = stamp_of(message)
            assert stamp == log_time == expected_stamp(float(recording["timestamp_seconds"][i]))
            assert stamp <= recording.host_time_ns[i]  # never after the host had the packet
            assert message.header.frame_id == frame
        stamps = [log_time for log_time, *_ in rows]
        assert stamps == sorted(stamps)

    def column(name: str, i: int) -> float:
        return float(recording[name][i])

    for i in range(count):
        imu = found["/tyrn/imu"][i][2]
        assert (imu.angular_velocity.x, imu.angular_velocity.y, imu.angular_velocity.z) == tuple(
            column(f"raw_angular_rate_{axis}_deg_per_s", i) * DEGREE for axis in "xyz"
        )
        assert (imu.linear_acceleration.x, imu.linear_acceleration.y, imu.linear_acceleration.z) == tuple(
            column(f"raw_acceleration_{axis}_gs", i) * G for axis in "xyz"
        )
        quaternion = tuple(column(f"est_quaternion_{axis}", i) for axis in "xyzw")
        orientation = (imu.orientation.x, imu.orientation.y, imu.orientation.z, imu.orientation.w)
        assert orientation == quaternion
        # ROS: -1 in element 0 where there is no orientation estimate, else all zeros (unknown).
        no_estimate = quaternion == (0.0, 0.0, 0.0, 0.0)
        assert list(imu.orientation_covariance) == [-1.0 if no_estimate else 0.0] + [0.0] * 8
        assert list(imu.angular_velocity_covariance) == list(imu.linear_acceleration_covariance) == [0.0] * 9
        magnetic = found["/tyrn/magnetic_field"][i][2]
        assert (magnetic.magnetic_field.x, magnetic.magnetic_field.y, magnetic.magnetic_field.z) == tuple(
            column(f"magnetic_field_{axis}_microteslas", i) * MICROTESLA for axis in "xyz"
        )
        assert list(magnetic.magnetic_field_covariance) == [0.0] * 9
        pressure, temperature = found["/tyrn/pressure"][i][2], found["/tyrn/temperature"][i][2]
        assert (pressure.fluid_pressure, pressure.variance) == (column("pressure_pascals", i), 0.0)
        assert (temperature.temperature, temperature.variance) == (column("temperature_celsius", i), 0.0)
    assert sum(1 for i in range(count) if found["/tyrn/imu"][i][2].orientation_covariance[0] == -1.0) == 1


def test_the_bag_is_laid_out_as_rosbag2_reads_it(tmp_path, capsysbinary):
    source = write_flight(tmp_path / "flight.mcap")
    bag = tmp_path / "bag.mcap"
    assert run_main(["convert", source, "--to", "ros2", "-o", bag], capsysbinary)[0] == 0
    with open(bag, "rb") as stream:
        reader = make_reader(stream)
        assert reader.get_header().profile == "ros2"
        summary = reader.get_summary()
        metadata = {record.name: record.metadata for record in reader.iter_metadata()}
    assert summary is not None and summary.chunk_indexes  # indexed: ros2 bag play seeks by time
    assert summary.metadata_indexes  # rosbag2 finds its own record through the index
    assert {schema.encoding for schema in summary.schemas.values()} == {"ros2msg"}
    yaml = YAML(typ="safe")
    # Version 8 of rosbag2's metadata: the QoS policies as numbers (1 reliable, 2 volatile).
    for channel in summary.channels.values():
        assert channel.message_encoding == "cdr"
        (qos,) = yaml.load(channel.metadata["offered_qos_profiles"])
        assert (qos["history"], qos["depth"], qos["reliability"], qos["durability"]) == (1, 10, 1, 2)
    count = load(source).packets
    assert summary.statistics.message_count == 4 * count
    information = yaml.load(metadata["rosbag2"]["serialized_metadata"])
    assert (information["version"], information["storage_identifier"], information["relative_file_paths"]) == (8, "mcap", ["bag.mcap"])
    assert information["message_count"] == 4 * count
    assert {(entry["topic_metadata"]["name"], entry["topic_metadata"]["type"], entry["message_count"])
            for entry in information["topics_with_message_count"]} == {
        (channel.topic, summary.schemas[channel.schema_id].name, count) for channel in summary.channels.values()
    }  # fmt: skip
    first, last = expected_stamp(BOARD_START), expected_stamp(float(load(source)["timestamp_seconds"][-1]))
    assert (information["starting_time"]["nanoseconds_since_epoch"], information["duration"]["nanoseconds"]) == (first, last - first)


H = HOST_START
# (board seconds, host nanoseconds, the stamps): what each stretch of the board's clock maps to.
CLOCK_CASES = {
    "one batch: the newest packet waited least": ([1.0, 1.001, 1.002], [H + 5 * MS] * 3, [H + 3 * MS, H + 4 * MS, H + 5 * MS]),
    "the least wait of all batches sets the offset": (
        [1.0, 1.001, 1.002, 1.003], [H + 1009 * MS] * 2 + [H + 1005 * MS] * 2, [H + (1002 + i) * MS for i in range(4)]),
    "a board that restarts starts a stretch of its own": (
        [100.0, 100.001, 0.0, 0.001], [H, H + MS, H + 2 * MS, H + 3 * MS], [H, H + MS, H + 2 * MS, H + 3 * MS]),
    "a wild time ahead shifts nothing else": ([1.0, 1e6, 1.002], [H, H + MS, H + 2 * MS], [H, H + MS, H + 2 * MS]),
    "a gap in the link keeps the board's spacing": ([1.0, 6.0], [H, H + 5_100 * MS], [H, H + 5_000 * MS]),
    "a time that is no number has no stamp": ([1.0, math.nan, 1.001, math.inf], [H, H, H + MS, H + MS], [H, None, H + MS, None]),
}  # fmt: skip


@pytest.mark.parametrize("case", CLOCK_CASES)
def test_the_board_clock_maps_each_stretch_by_its_least_wait(case):
    board, host, stamps = CLOCK_CASES[case]
    clock = BoardClock()
    half = len(board) // 2  # fed in two batches, as a recording's chunks come
    for part in (slice(None, half), slice(half, None)):
        clock.measure(board[part], host[part])
    assert clock.stamps(board[:half], host[:half]) + clock.stamps(board[half:], host[half:]) == stamps


def test_a_damaged_recording_converts_its_intact_chunks_with_the_note_dump_gives(tmp_path, capsysbinary):
    source = write_flight(tmp_path / "flight.mcap")
    data = bytearray(source.read_bytes())
    flip(data, chunks(data)[2][0] + 200)
    source.write_bytes(bytes(data))
    bag = tmp_path / "bag.mcap"
    status, _, err = run_main(["convert", source, "--to", "ros2", "-o", bag], capsysbinary)
    intact = read_recording(source)
    assert status == 0 and err == f"Note: {intact.state()}.\n" and "is damaged (bytes " in err
    assert intact.packets == (len(LATENCIES_MS) - 1) * PER_BATCH
    assert all(len(rows) == intact.packets for rows in messages(bag, Stores.ROS2_HUMBLE).values())


def write_empty(path: Path) -> Path:
    return write_recording(path, [])


def write_text(path: Path) -> Path:
    path.write_text("not a recording\n")
    return path


# (what is given, the options, the exit status, what standard error says): nothing is written.
REFUSALS = {
    "not an MCAP file": (write_text, ["--to", "ros2", "-o", "{dir}/bag.mcap"], 1, "tyrn: '{source}' is not a recording: it is not an MCAP file\n"),
    "a recording without packets": (write_empty, ["--to", "ros2", "-o", "{dir}/bag.mcap"], 1, "tyrn: '{source}' holds no packets\n"),
    "an extension rosbag2 does not read": (
        write_flight, ["--to", "ros2", "-o", "{dir}/bag.db3"], 1,
        "tyrn: '{dir}/bag.db3' has '.db3', which names no format this command writes; use .mcap\n"),
    "a frame for a log": (write_flight, ["--frame-id", "imu", "-o", "{dir}/out.log"], 1,
                          "tyrn: --frame-id names the frame of a ROS 2 bag (--to ros2); a log has none\n"),
    "an unknown target": (write_flight, ["--to", "ros1", "-o", "{dir}/bag.mcap"], 2, "argument --to: invalid choice: 'ros1'"),
    "an empty frame": (write_flight, ["--to", "ros2", "--frame-id", "", "-o", "{dir}/bag.mcap"], 2,
                       "argument --frame-id: needs a name of printable characters without spaces"),
}  # fmt: skip


@pytest.mark.parametrize("case", REFUSALS)
def test_bad_input_is_refused_in_one_line_and_writes_nothing(case, tmp_path, capsysbinary):
    make, options, expected_status, message = REFUSALS[case]
    source = make(tmp_path / "given.mcap")
    args = ["convert", source, *(option.format(dir=tmp_path) for option in options)]
    if expected_status == 2:
        with pytest.raises(SystemExit) as exit:
            run_main(args, capsysbinary)
        status, err = exit.value.code, capsysbinary.readouterr().err.decode()
    else:
        status, _, err = run_main(args, capsysbinary)
    expected = message.format(dir=tmp_path, source=source)
    if expected_status == 2:  # argparse's usage, then the error in one line
        assert status == 2 and expected in err.splitlines()[-1], err
    else:
        assert (status, err) == (1, expected)
    assert sorted(path.name for path in tmp_path.iterdir()) == ["given.mcap"]


def test_without_the_ros2_extra_the_command_names_it_and_writes_nothing(tmp_path, capsysbinary, monkeypatch):
    source = write_flight(tmp_path / "flight.mcap")
    for name in [name for name in sys.modules if name == "rosbags" or name.startswith("rosbags.")]:
        monkeypatch.delitem(sys.modules, name)
    monkeypatch.setitem(sys.modules, "rosbags.typesys", None)  # import now fails as if not installed
    status, _, err = run_main(["convert", source, "--to", "ros2", "-o", tmp_path / "bag.mcap"], capsysbinary)
    assert (status, err) == (1, f"tyrn: writing a ROS 2 bag needs rosbags, which is not installed: {install_command('ros2')}\n")
    assert sorted(path.name for path in tmp_path.iterdir()) == ["flight.mcap"]
    assert re.search(r"\[ros2\]", install_command("ros2"))


def test_a_packet_without_a_board_time_is_left_out_and_counted(tmp_path, capsysbinary):
    packets = [flight_packet(i) for i in range(5)]
    packets[2] = TYRNDataPacket(math.nan, *[1.0] * 17)
    source = write_recording(tmp_path / "flight.mcap", [(HOST_START + 6 * MS, packets)])
    bag = tmp_path / "bag.mcap"
    status, out, err = run_main(["convert", source, "--to", "ros2", "-o", bag], capsysbinary)
    assert (status, err) == (0, "")
    assert out.startswith("Wrote 4 packets as 16 messages ")
    assert out.endswith("Note: 1 of the packets had no board time that maps onto the host's clock and were left out.\n")
    temperatures = [row[2].temperature for row in messages(bag, Stores.ROS2_HUMBLE)["/tyrn/temperature"]]
    assert temperatures == [float(load(source)["temperature_celsius"][i]) for i in (0, 1, 3, 4)]
