"""Recordings against the simulated board: what tyrn record writes is what the client
received, a recorder ended by a signal leaves a readable file, and a recorded flight
converted to a log and replayed to a second board makes that board fly it.

Needs tyrn-sim and the record extra; skipped without them.
"""

from __future__ import annotations

import csv
import io
import os
import signal
import struct
import subprocess
import sys
import time

import numpy as np
import pytest

import tyrn_client

pytest.importorskip("mcap", reason="the record extra (mcap) is not installed")

from tyrn.cli.record import record  # noqa: E402
from tyrn.recording import COLUMNS, FIELDS, RecordingWriter, load, read_recording  # noqa: E402
from conftest import events_of, needs_sim, tyrn  # noqa: E402
from tyrn.sim import Simulator  # noqa: E402

pytestmark = needs_sim


class Tee:
    """A client whose packets are also kept for the test."""

    def __init__(self, client: tyrn_client.TYRNClient) -> None:
        self.client = client
        self.seen: list[tyrn_client.TYRNDataPacket] = []

    def get_data_packets(self, block: bool = False) -> list[tyrn_client.TYRNDataPacket]:
        packets = self.client.get_data_packets(block)
        self.seen.extend(packets)
        return packets


def test_what_is_recorded_and_dumped_is_exactly_what_the_client_received(tmp_path):
    path = tmp_path / "flight.mcap"
    with Simulator(profile="flight", frequency=1000) as sim, tyrn_client.TYRNClient(sim.port) as client:
        tee = Tee(client)
        before = time.time_ns()
        with open(path, "wb") as stream:
            writer = RecordingWriter(stream, library="test")
            writer.start({})
            result = record(tee, writer, count=1500, duration=None, first_packet_timeout=30,
                            stop=lambda: False, progress=lambda packets, elapsed: None)
            writer.close()
        after = time.time_ns()
    # What queued before the recording began is left out of the file, and so is what the
    # last poll brought beyond the count.
    assert result.packets == 1500 and len(tee.seen) >= result.stale + 1500 and result.failure is None
    seen = tee.seen[result.stale : result.stale + 1500]

    dumped = tyrn("dump", path)
    assert dumped.returncode == 0, dumped.stderr
    rows = list(csv.reader(io.StringIO(dumped.stdout)))
    assert rows[0] == list(COLUMNS) and len(rows) == 1501
    for row, packet in zip(rows[1:], seen):
        assert struct.pack("<d", float(row[1])) == struct.pack("<d", packet.timestamp_seconds)
        for text, name in zip(row[2:], FIELDS[1:]):
            assert struct.pack("<f", float(text)) == struct.pack("<f", getattr(packet, name)), name
    host = [int(row[0]) for row in rows[1:]]
    assert before <= host[0] and host == sorted(host) and host[-1] <= after

    columns = load(path)
    assert np.array_equal(columns["pressure_pascals"], np.array([p.pressure_pascals for p in seen], np.float32))


@pytest.mark.parametrize("stop", [signal.SIGINT, signal.SIGTERM, signal.SIGKILL], ids=lambda s: s.name)
def test_a_recorder_ended_by_a_signal_leaves_a_readable_file(stop, tmp_path):
    path = tmp_path / "r.mcap"
    with Simulator(frequency=1000) as sim:
        recorder = subprocess.Popen(
            [sys.executable, "-m", "tyrn", "record", sim.port, "-o", str(path)],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
        )
        try:
            # Let it write a few chunks: a chunk is closed every half second.
            deadline = time.monotonic() + 60
            while (not path.exists() or path.stat().st_size < 20_000) and time.monotonic() < deadline:
                time.sleep(0.05)
            time.sleep(1.0)
            stopped_at = time.time_ns()
            recorder.send_signal(stop)
            out, err = recorder.communicate(timeout=60)
        finally:
            if recorder.poll() is None:
                recorder.kill()
    raw = read_recording(path)
    board_time = np.frombuffer(raw.columns["timestamp_seconds"], np.float64)
    host_time = np.frombuffer(raw.columns["host_time_ns"], np.int64)
    # Every packet up to the last one read is there, in order, none twice.
    assert raw.packets > 1000 and np.allclose(np.diff(board_time), 0.001)
    if stop == signal.SIGKILL:
        assert recorder.returncode == -signal.SIGKILL and not raw.complete
        # Chunks reach the disk every half second; the rest of the bound is for a loaded machine.
        assert host_time[-1] >= stopped_at - 1_500_000_000
        dumped = tyrn("dump", path)
        assert dumped.returncode == 0 and dumped.stderr == f"Note: '{path}' was not finished by its recorder; read {raw.packets:,} packets.\n"
    else:
        assert recorder.returncode == 128 + stop, err
        assert raw.complete and raw.damage is None
        assert out.splitlines()[-2].startswith(f"Recorded {raw.packets:,} packets in ")


def test_a_replayed_flight_is_flown_by_the_second_board(tmp_path):
    flight, log, replayed = tmp_path / "flight.mcap", tmp_path / "flight.log", tmp_path / "replayed.mcap"
    with Simulator(profile="flight") as sim:
        first = tyrn("record", sim.port, "-o", flight, "--duration", "8")
    assert first.returncode == 0, first.stderr
    converted = tyrn("convert", flight, "-o", log)
    assert converted.returncode == 0, converted.stderr
    with Simulator(profile="rest") as sim:
        second = tyrn("record", sim.port, "-o", replayed, "--replay", log)
    assert second.returncode == 0, second.stderr

    a, b = load(flight), load(replayed)
    ta, pa = a["timestamp_seconds"], a["pressure_pascals"].astype(np.float64)
    tb, pb = b["timestamp_seconds"], b["pressure_pascals"].astype(np.float64)
    # The flight: ignition about 2 s in, then some 4,000 Pa of climb in 6 s.
    assert pa.max() - pa.min() > 3000
    launch_a, launch_b = np.argmax(pa < pa[0] - 20), np.argmax(pb < pb[0] - 20)
    assert launch_a > 0 and launch_b > 0
    # After launch the second board reports the first one's pressures at the same time
    # since launch. The replay is paced ten records (2.5 packets) at a time and sampled at
    # the second board's own ticks, so each reading is compared with the first board's
    # over 60 ms around that time, within the counts' rounding. The replay and both boards
    # share the machine with other work, and a stall delays a batch of records (or the
    # reading that marks the launch), so a few readings may be off by more: all must be
    # within half a second.
    flown = (tb >= tb[launch_b]) & (tb - tb[launch_b] <= ta[-1] - ta[launch_a] - 0.1)
    assert flown.sum() > 400

    def within(t: float, p: float, seconds: float) -> bool:
        at = ta[launch_a] + (t - tb[launch_b])
        near = pa[(ta >= at - seconds) & (ta <= at + seconds)]
        return bool(near.min() - 1.0 <= p <= near.max() + 1.0)

    timely = [within(t, p, 0.06) for t, p in zip(tb[flown], pb[flown])]
    assert sum(timely) >= 0.95 * len(timely), (sum(timely), len(timely))
    late = [(t, p) for t, p in zip(tb[flown], pb[flown]) if not within(t, p, 0.5)]
    assert late == [], late[:5]
    # The climb arrives to its top, and once the replay ends the board is back on its own
    # model. The board samples at its own ticks, so the last paced batch (2.5 packets) may end
    # with mock mode before a tick reads it: the top may fall up to three packets short.
    assert pa.min() - 1.0 <= pb.min() <= np.sort(pa)[3] + 1.0
    assert pb[-1] == pa[0] == np.float32(101325.0)
    assert f"Replayed {4 * a.packets:,} records." in second.stdout.splitlines()
    # Mock mode's start and end are in the recording's events.
    assert [text.split(":")[0] for _, text in events_of(replayed.read_bytes())[1:]] == ["mock mode on", "mock mode off"]


def test_a_recorder_that_cannot_write_names_the_file_and_the_packets_it_kept(tmp_path):
    import resource

    path = tmp_path / "r.mcap"

    def small_files() -> None:
        # Writing past the limit then fails with EFBIG, as a full disk fails with ENOSPC.
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (60_000, 60_000))

    with Simulator(frequency=1000) as sim:
        recorder = subprocess.run(
            [sys.executable, "-m", "tyrn", "record", sim.port, "-o", str(path), "--duration", "60"],
            capture_output=True, text=True, timeout=120, preexec_fn=small_files,
        )  # fmt: skip
    raw = read_recording(path)
    assert recorder.returncode == 1
    assert recorder.stderr == (
        f"tyrn: cannot write '{path}': File too large; the {raw.packets:,} packets before that are in {path}\n"
    )
    # Some chunks reached the file before it was full; the next was cut off (unless the
    # limit fell on its start).
    assert raw.packets > 0 and {damage.what for damage in raw.damaged} <= {"the file ends inside a record"}
    assert f"Recorded {raw.packets:,} packets in " in recorder.stdout
