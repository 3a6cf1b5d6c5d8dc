"""Indexed recordings from the simulated board: mcap's own reader finds the summary and
seeks by time, a killed recorder's file is indexed again by tyrn recover, and the standard
channels decode with the schemas' own package and agree with the telemetry.

Needs tyrn-sim, mcap and foxglove-schemas-protobuf; skipped without them.
"""

from __future__ import annotations

import io
import signal
import subprocess
import sys
import time
from pathlib import Path

import numpy as np
import pytest

pytest.importorskip("mcap", reason="the record extra (mcap) is not installed")
pytest.importorskip("foxglove_schemas_protobuf", reason="the record extra (foxglove-schemas-protobuf) is not installed")

from foxglove_schemas_protobuf.FrameTransform_pb2 import FrameTransform  # noqa: E402
from foxglove_schemas_protobuf.Log_pb2 import Log  # noqa: E402
from mcap.exceptions import McapError  # noqa: E402
from mcap.reader import make_reader  # noqa: E402

from conftest import needs_sim, tyrn  # noqa: E402
from tyrn.recording import read_recording  # noqa: E402
from tyrn.sim import Simulator  # noqa: E402

pytestmark = needs_sim

TOPICS = {"/tyrn/telemetry", "/tyrn/attitude", "/tyrn/events"}


class Seeks(io.BytesIO):
    """A file's bytes that note every place they are read from."""

    def __init__(self, path: Path) -> None:
        super().__init__(path.read_bytes())
        self.reads: list[int] = []

    def read(self, size: int | None = -1) -> bytes:
        self.reads.append(self.tell())
        return super().read(size)


def check_indexed(path: Path, packets: int) -> None:
    """mcap's reader finds the summary, whose statistics count every message, and a second
    in the middle is read from the chunks that hold it alone."""
    with Seeks(path) as stream:
        reader = make_reader(stream)
        summary = reader.get_summary()
        assert summary is not None and summary.statistics is not None
        topics = {channel.topic: id for id, channel in summary.channels.items()}
        assert set(topics) == TOPICS
        counts = summary.statistics.channel_message_counts
        assert counts[topics["/tyrn/telemetry"]] == packets
        assert summary.statistics.message_count == sum(counts.values()) == sum(1 for _ in reader.iter_messages())

        chunks = sorted(summary.chunk_indexes, key=lambda chunk: chunk.chunk_start_offset)
        assert len(chunks) >= 6
        middle = (summary.statistics.message_start_time + summary.statistics.message_end_time) // 2
        start, end = middle - 500_000_000, middle + 500_000_000
        stream.reads.clear()
        read = [message.log_time for _, _, message in reader.iter_messages(starting_at=start, ending_before=end)]
        assert read and start <= min(read) and max(read) < end
        touched = {
            chunk.chunk_start_offset
            for chunk in chunks
            for at in stream.reads
            if chunk.chunk_start_offset <= at < chunk.chunk_start_offset + chunk.chunk_length
        }
        holding = {c.chunk_start_offset for c in chunks if c.message_start_time < end and c.message_end_time >= start}
        assert touched == holding and len(holding) < len(chunks)


def test_a_finished_recording_is_indexed_and_its_standard_channels_agree_with_the_telemetry(tmp_path):
    path = tmp_path / "flight.mcap"
    with Simulator(profile="flight", frequency=1000) as sim:
        done = tyrn("record", sim.port, "-o", path, "--duration", "4")
    assert done.returncode == 0, done.stderr
    raw = read_recording(path)
    assert raw.complete and raw.indexed
    check_indexed(path, raw.packets)

    # Every attitude is the quaternion and altitude of a packet received at the same time.
    host = np.frombuffer(raw.columns["host_time_ns"], np.int64)
    parts = [np.frombuffer(raw.columns[name], np.float32) for name in
             ("est_quaternion_w", "est_quaternion_x", "est_quaternion_y", "est_quaternion_z", "est_position_z_meters")]  # fmt: skip
    received: dict[int, set[tuple[float, ...]]] = {}
    for index, stamp in enumerate(host.tolist()):
        received.setdefault(stamp, set()).add(tuple(float(part[index]) for part in parts))
    attitudes, events = [], []
    with open(path, "rb") as stream:
        for _, channel, message in make_reader(stream).iter_messages(topics=["/tyrn/attitude", "/tyrn/events"]):
            if channel.topic == "/tyrn/attitude":
                transform = FrameTransform.FromString(message.data)
                assert (transform.parent_frame_id, transform.child_frame_id) == ("world", "tyrn")
                assert transform.timestamp.ToNanoseconds() == message.log_time
                q, t = transform.rotation, transform.translation
                assert (q.w, q.x, q.y, q.z, t.z) in received[message.log_time] and t.x == t.y == 0
                attitudes.append(message.log_time)
            else:
                events.append(Log.FromString(message.data).message)
    # One attitude per 10 ms of the board's time.
    assert 0.9 * raw.packets / 10 <= len(attitudes) <= raw.packets / 10 + 1
    assert events[0].startswith("recording started by tyrn record ")


def test_a_killed_recorders_file_reads_and_recover_indexes_it(tmp_path):
    path = tmp_path / "killed.mcap"
    # An ideal IMU: a still board's telemetry compresses so well that 150 kB hold six chunks.
    with Simulator(frequency=1000, extra_args=("--ideal-imu",)) as sim:
        recorder = subprocess.Popen([sys.executable, "-m", "tyrn", "record", sim.port, "-o", str(path)],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)  # fmt: skip
        try:
            deadline = time.monotonic() + 60
            # Six chunks or more: a chunk is closed every half second.
            while (not path.exists() or path.stat().st_size < 150_000) and time.monotonic() < deadline:
                time.sleep(0.05)
            recorder.send_signal(signal.SIGKILL)
            recorder.wait(timeout=60)
        finally:
            if recorder.poll() is None:
                recorder.kill()
    killed = read_recording(path)
    assert killed.packets > 1000 and not killed.finished and not killed.indexed
    # Without its footer mcap's reader finds no summary.
    with open(path, "rb") as stream, pytest.raises(McapError):
        make_reader(stream).get_summary()

    recovered = tyrn("recover", path)
    assert recovered.returncode == 0, recovered.stderr
    assert recovered.stdout.startswith(f"Wrote {killed.packets:,} packets and ")
    again = read_recording(path)
    assert again.complete and again.indexed
    assert again.columns == killed.columns and again.metadata == killed.metadata
    check_indexed(path, killed.packets)
    # A whole, indexed file is left alone.
    assert tyrn("recover", path).stdout == f"'{path}' is finished and indexed; left as it is.\n"
