"""Recordings without a board: the writer and reader, the columns and their fast path, the
text of tyrn dump, the logs of tyrn convert, and what every reading command says about a
file that is not a recording.
"""

from __future__ import annotations

import csv
import io
import json
import math
import os
import re
import struct
import sys
from types import SimpleNamespace

import numpy as np
import pytest

import tyrn_client
from tyrn_client import TYRNDataPacket

pytest.importorskip("mcap", reason="the record extra (mcap) is not installed")

from tyrn import _native, logfile  # noqa: E402
from conftest import events_of  # noqa: E402
from tyrn.cli.main import main  # noqa: E402
from tyrn.extras import MissingExtra, install_command  # noqa: E402
from tyrn.recording import (  # noqa: E402
    COLUMNS,
    FIELDS,
    HOST_TIME,
    RecordingError,
    RecordingWriter,
    load,
    packets_to_columns,
    read_recording,
)

NAN_PAYLOAD = struct.unpack("<f", struct.pack("<I", 0x7FC01234))[0]  # a quiet NaN with a payload


def packet(*values: float) -> TYRNDataPacket:
    return TYRNDataPacket(*values)


# Packets whose fields hold the awkward values: digits a float32 cannot keep, extremes,
# signed zero, infinities, NaN, subnormals, and a timestamp that needs all 17 digits.
AWKWARD = [
    packet(*[i * 0.1 for i in range(18)]),
    packet(0.1 + 2**-40, -0.0, 101325.0, 1e-45, 3.4028235e38, -3.4028235e38, math.inf, -math.inf,
           NAN_PAYLOAD, 1.17549435e-38, 123456.789, -1e-7, 2.5, 1.0, 0.0, 0.0, 0.70710677, 0.70710677),
    TYRNDataPacket.default_zero(),
    packet(*[(-1) ** i * (i + 1) / 3 for i in range(18)]),
]


def f32_bits(value: float) -> int:
    return struct.unpack("<I", struct.pack("<f", value))[0]


def same_value(kind: str, got: float, expected: float) -> bool:
    """Bit-equal at the column's width (any NaN matches a NaN: Python floats widen it)."""
    if math.isnan(expected):
        return math.isnan(got)
    if kind == "f":
        return f32_bits(got) == f32_bits(expected)
    return struct.pack("<d", got) == struct.pack("<d", expected)


def write_recording(path, batches, *, finish=True, metadata=None):
    """A recording of (host_time_ns, packets) batches, a chunk closed after each batch."""
    with open(path, "wb") as stream:
        writer = RecordingWriter(stream, library="test", sync=False, clock=lambda: 0.0)
        writer.start(metadata or {"device_info": {"id": "0x01"}})
        for host_time, packets in batches:
            writer.write(packets, host_time)
            writer.close_chunk()
        if finish:
            writer.close()
    return path


@pytest.fixture
def awkward_file(tmp_path):
    return write_recording(tmp_path / "awkward.mcap", [(10**18 + i, [p]) for i, p in enumerate(AWKWARD)])


# -- columns ---------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "make",
    [
        lambda packets: packets,  # tyrn_client packets, read from their C layout
        lambda packets: tuple(packets),
        lambda packets: iter(packets),
        # Any object with the attributes is read through them.
        lambda packets: [SimpleNamespace(**{name: getattr(p, name) for name in FIELDS}) for p in packets],
    ],
    ids=["list", "tuple", "iterator", "attributes"],
)
def test_packet_columns_hold_exactly_the_packets_values(make):
    columns = packets_to_columns(make(AWKWARD))
    assert list(columns) == list(FIELDS)
    assert columns["timestamp_seconds"].dtype == np.float64
    assert all(columns[name].dtype == np.float32 for name in FIELDS[1:])
    for name in FIELDS:
        kind = "d" if name == "timestamp_seconds" else "f"
        for got, p in zip(columns[name].tolist(), AWKWARD, strict=True):
            assert same_value(kind, got, getattr(p, name)), (name, got, getattr(p, name))


def test_an_empty_list_gives_empty_columns():
    assert all(len(column) == 0 for column in packets_to_columns([]).values())


# -- writing and reading -----------------------------------------------------------------------


def test_a_recording_reads_back_every_value_its_host_time_and_its_metadata(awkward_file):
    recording = load(awkward_file)
    assert recording.complete and recording.damage is None and recording.packets == len(AWKWARD)
    assert list(recording) == list(COLUMNS)
    assert recording[HOST_TIME].tolist() == [10**18 + i for i in range(len(AWKWARD))]
    for name, kind in zip(FIELDS, "d" + "f" * 22):
        for got, p in zip(recording[name].tolist(), AWKWARD):
            assert same_value(kind, got, getattr(p, name)), name
    assert recording.metadata == {"device_info": {"id": "0x01"}}
    frame = pytest.importorskip("pandas").DataFrame  # to_pandas needs pandas
    assert isinstance(recording.to_pandas(), frame) and recording.to_pandas().shape == (4, 24)
    pytest.importorskip("pyarrow")
    table = recording.to_arrow()
    assert table.column_names == list(COLUMNS) and str(table.schema.field("pressure_pascals").type) == "float"


def test_other_mcap_tools_decode_the_messages_with_the_recordings_schema(awkward_file):
    decoder = pytest.importorskip("mcap_protobuf.decoder", reason="mcap-protobuf-support is not installed")
    from mcap.reader import make_reader

    with open(awkward_file, "rb") as stream:
        reader = make_reader(stream, decoder_factories=[decoder.DecoderFactory()])
        decoded = [(message.log_time, proto) for _, _, message, proto in reader.iter_decoded_messages()]
    assert [log_time for log_time, _ in decoded] == [10**18 + i for i in range(len(AWKWARD))]
    for (_, proto), p in zip(decoded, AWKWARD):
        assert same_value("f", proto.pressure_pascals, p.pressure_pascals)
        assert same_value("d", proto.timestamp_seconds, p.timestamp_seconds)


def test_a_file_cut_anywhere_reads_its_whole_chunks_before_the_cut(tmp_path):
    batches = [(10**18 + i, [packet(i, *[i + k * 0.5 for k in range(17)])] * 3) for i in range(6)]
    whole = write_recording(tmp_path / "whole.mcap", batches).read_bytes()
    full = read_recording(tmp_path / "whole.mcap")
    cut = tmp_path / "cut.mcap"
    counts = set()
    for length in range(9, len(whole), 7):
        cut.write_bytes(whole[:length])
        try:
            part = read_recording(cut)
        except RecordingError as error:
            assert "cut short before its telemetry channel" in str(error)
            continue
        assert not part.complete
        counts.add(part.packets)
        for name in COLUMNS:
            assert part.columns[name] == full.columns[name][: len(part.columns[name])]
    # The channel comes with the first chunk; from there on every whole chunk (3 packets
    # each) is recovered at some cut.
    assert counts == {3, 6, 9, 12, 15, 18}


def test_an_unfinished_recording_reads_up_to_its_last_chunk(tmp_path):
    path = write_recording(tmp_path / "killed.mcap", [(1, AWKWARD[:2]), (2, AWKWARD[2:])], finish=False)
    raw = read_recording(path)
    assert raw.packets == 4 and not raw.complete and raw.damage is None
    assert raw.state() == f"'{path}' was not finished by its recorder; read 4 packets"


def test_a_chunk_that_fails_its_checksum_is_skipped_and_the_rest_is_read(tmp_path):
    path = write_recording(tmp_path / "r.mcap", [(1, AWKWARD[:1]), (2, AWKWARD[1:2]), (3, AWKWARD[2:3])])
    data = bytearray(path.read_bytes())
    # A compressed chunk starts with zstd's frame magic: flip a byte inside the second one.
    second = data.index(b"\x28\xb5\x2f\xfd", data.index(b"\x28\xb5\x2f\xfd") + 1)
    data[second + 12] ^= 0xFF
    path.write_bytes(bytes(data))
    raw = read_recording(path)
    assert raw.columns[HOST_TIME] == struct.pack("=2q", 1, 3)
    assert len(raw.damaged) == 1 and raw.damaged[0].start < second < raw.damaged[0].end
    assert raw.damaged[0].what in ("a chunk that fails its checksum", "a chunk that does not decompress (zstd decompress error: Data corruption detected)")


# -- tyrn dump -------------------------------------------------------------------------------


def run_main(args, capsysbinary):
    status = main([str(arg) for arg in args])
    captured = capsysbinary.readouterr()
    return status, captured.out.decode(), captured.err.decode()


def test_dump_csv_has_the_host_time_first_and_the_shortest_text_of_each_value(awkward_file, capsysbinary):
    status, out, err = run_main(["dump", awkward_file], capsysbinary)
    assert status == 0 and err == ""
    rows = list(csv.reader(io.StringIO(out)))
    assert rows[0] == list(COLUMNS)
    assert len(rows) == 1 + len(AWKWARD)
    for row, p in zip(rows[1:], AWKWARD):
        for name, kind, text in zip(COLUMNS[1:], "d" + "f" * 22, row[1:]):
            value = getattr(p, name)
            assert same_value(kind, float(text), value), (name, text, value)
            if kind == "f" and math.isfinite(value):
                # No longer than the shortest text that reads back to the same float32.
                assert len(text) <= len(repr(float(np.float32(value)))) or len(text) <= len(str(np.float32(value)))
    first = dict(zip(COLUMNS, rows[1]))
    assert first["raw_acceleration_x_gs"] == "0.3" and first["timestamp_seconds"] == "0"
    second = dict(zip(COLUMNS, rows[2]))
    assert second["pressure_pascals"] == "101325" and second["temperature_celsius"] == "-0"
    assert second["raw_angular_rate_x_deg_per_s"] == "inf" and second["raw_angular_rate_y_deg_per_s"] == "-inf"
    assert second["raw_acceleration_x_gs"] == "1e-45"


def test_dump_jsonl_with_fields_reads_back_with_json(awkward_file, tmp_path, capsysbinary):
    out_path = tmp_path / "out.jsonl"
    status, out, _ = run_main(["dump", awkward_file, "-o", out_path, "--fields", "raw_angular_rate_z_deg_per_s,pressure_pascals,raw_angular_rate_x_deg_per_s"], capsysbinary)
    assert status == 0 and out == ""
    rows = [json.loads(line) for line in out_path.read_text().splitlines()]
    assert [list(row) for row in rows] == [[HOST_TIME, "raw_angular_rate_z_deg_per_s", "pressure_pascals", "raw_angular_rate_x_deg_per_s"]] * 4
    assert math.isnan(rows[1]["raw_angular_rate_z_deg_per_s"]) and rows[1]["raw_angular_rate_x_deg_per_s"] == math.inf
    assert [f32_bits(row["pressure_pascals"]) for row in rows] == [f32_bits(p.pressure_pascals) for p in AWKWARD]


def test_dump_parquet_keeps_the_column_types(awkward_file, tmp_path, capsysbinary):
    parquet = pytest.importorskip("pyarrow.parquet")
    out_path = tmp_path / "out.parquet"
    status, _, _ = run_main(["dump", awkward_file, "-o", out_path], capsysbinary)
    assert status == 0
    table = parquet.read_table(out_path)
    assert table.column_names == list(COLUMNS) and table.num_rows == 4
    assert table.column("host_time_ns").type == "int64" and table.column("est_mach_number").type == "float"


# -- tyrn convert ----------------------------------------------------------------------------


def test_convert_writes_an_a_b_i_m_record_per_packet_at_the_boards_time(tmp_path, capsysbinary):
    # 2.5 s apart: 420,000,000 ticks each, wrapping the 32-bit counter on the way.
    values = [(t, 15.5, 90000.4, 0.5, -0.25, 1.0, 100.0, -50.0, 2.0, 24.0, 0.0, -41.6) for t in (24.0, 26.5, 29.0)]
    packets = [packet(t, temp, p, ax, ay, az, gx, gy, gz, mx, my, mz, 0, 0, 1, 0, 0, 0)
               for t, temp, p, ax, ay, az, gx, gy, gz, mx, my, mz in values]
    recording = write_recording(tmp_path / "r.mcap", [(1, packets)])
    status, out, _ = run_main(["convert", recording, "-o", tmp_path / "r.log"], capsysbinary)
    assert status == 0 and "Wrote 12 records (3 packets, 5.0 s of board time)" in out
    data = (tmp_path / "r.log").read_bytes()
    assert data.startswith(b"TYRN log\nsource=tyrn convert\n") and len(data) == logfile.HEADER_SIZE + 3 * 54
    ticks = [(round(24.0 * 168e6) + k * 420_000_000) % 2**32 for k in range(3)]
    assert logfile.read_records(data) == [(kind, tick) for tick in ticks for kind in "ABIM"]
    body = data[logfile.HEADER_SIZE:]
    a, b, i, m = (body[0:11], body[11:22], body[22:42], body[42:54])
    assert struct.unpack("<3h", a[5:]) == (1024, -512, 2048)  # 2048 counts per g
    assert struct.unpack("<Ih", b[5:]) == (90000, 1550)  # pascals, 0.01 C
    assert struct.unpack("<7hB", i[5:]) == (1024, -512, 2048, 1640, -820, 33, 1550, 1)  # 16.4 per deg/s
    assert struct.unpack("<3hB", m[5:]) == (240, 0, -416, 1)  # 0.1 uT


# -- files that are not recordings ----------------------------------------------------------------


def other_tools_mcap(path):
    from mcap.writer import Writer

    with open(path, "wb") as stream:
        writer = Writer(stream)
        writer.start()
        schema = writer.register_schema("pose", "jsonschema", b"{}")
        channel = writer.register_channel("/robot/pose", "json", schema)
        writer.add_message(channel, 1, b"{}", 1)
        writer.finish()


def make_bad(kind, tmp_path):
    path = tmp_path / f"{kind}.mcap"
    if kind == "empty":
        path.write_bytes(b"")
    elif kind == "truncated":
        whole = write_recording(tmp_path / "whole.mcap", [(1, AWKWARD)]).read_bytes()
        path.write_bytes(whole[:40])
    elif kind == "not MCAP":
        path.write_text("time,pressure\n0,101325\n")
    elif kind == "other tool's MCAP":
        other_tools_mcap(path)
    elif kind == "directory":
        path.mkdir()
    elif kind == "missing":
        pass
    return path


BAD_FILES = {
    "empty": "is not a recording: it is empty",
    "truncated": "is cut short before its telemetry channel",
    "not MCAP": "is not a recording: it is not an MCAP file",
    "other tool's MCAP": "is not a telemetry recording: its channels are /robot/pose",
    "directory": "is not a recording: it is a directory",
    "missing": "cannot read",
}


@pytest.mark.parametrize("kind", list(BAD_FILES))
@pytest.mark.parametrize("command", [["dump"], ["plot", "-o", "out.png"], ["convert", "-o", "out.log"]], ids=lambda c: c[0])
def test_reading_commands_refuse_what_is_not_a_recording_in_one_line(kind, command, tmp_path, capsysbinary):
    if command[0] == "plot":
        pytest.importorskip("matplotlib")
    path = make_bad(kind, tmp_path)
    args = [command[0], path, *[str(tmp_path / a) if a.startswith("out") else a for a in command[1:]]]
    status, out, err = run_main(args, capsysbinary)
    assert status == 1 and out == ""
    assert err.count("\n") == 1 and err.startswith(f"tyrn: '{path}' ") or err.startswith(f"tyrn: cannot read '{path}'")
    assert BAD_FILES[kind] in err
    assert not (tmp_path / "out.png").exists() and not (tmp_path / "out.log").exists()


def test_an_empty_recording_dumps_its_header_but_is_refused_by_plot_and_convert(tmp_path, capsysbinary):
    path = write_recording(tmp_path / "none.mcap", [])
    assert run_main(["dump", path], capsysbinary)[:2] == (0, ",".join(COLUMNS) + "\n")
    status, _, err = run_main(["convert", path, "-o", tmp_path / "x.log"], capsysbinary)
    assert status == 1 and err == f"tyrn: '{path}' holds no packets\n"


# -- missing extras ------------------------------------------------------------------------------


@pytest.mark.parametrize(
    ("hidden", "args", "message"),
    [
        ("matplotlib", ["plot", "FILE", "-o", "x.png"], "tyrn plot needs matplotlib, which is not installed: ANALYSIS"),
        ("pyarrow", ["dump", "FILE", "--format", "parquet", "-o", "x.parquet"], "Parquet output needs pyarrow, which is not installed: ANALYSIS"),
        ("mcap", ["dump", "FILE"], "reading a recording needs mcap, which is not installed: RECORD"),
        ("mcap", ["record", "/dev/tyrn-missing-port", "-o", "x.mcap"], "writing a recording needs mcap, which is not installed: RECORD"),
    ],
)
def test_a_command_without_its_extra_names_the_extra_in_one_line(hidden, args, message, awkward_file, tmp_path, monkeypatch, capsysbinary):
    for name in list(sys.modules):
        if name == hidden or name.startswith(hidden + "."):
            monkeypatch.delitem(sys.modules, name)
    monkeypatch.setitem(sys.modules, hidden, None)  # import now fails as if not installed
    monkeypatch.chdir(tmp_path)
    args = [str(awkward_file) if a == "FILE" else a for a in args]
    status, _, err = run_main(args, capsysbinary)
    message = message.replace("ANALYSIS", install_command("analysis")).replace("RECORD", install_command("record"))
    assert (status, err) == (1, f"tyrn: {message}\n")
    assert not (tmp_path / "x.mcap").exists()


def test_load_without_numpy_names_the_analysis_extra(awkward_file, monkeypatch):
    monkeypatch.setitem(sys.modules, "numpy", None)
    with pytest.raises(MissingExtra, match=re.escape(f"needs numpy, which is not installed: {install_command('analysis')}")):
        load(awkward_file)


@pytest.mark.parametrize(
    ("args", "message"),
    [
        (["record", "PORT"], "the following arguments are required: -o/--output"),
        (["record", "PORT", "-o", "x.mcap", "--count", "0"], "must be at least 1, got '0'"),
        (["dump", "x.mcap", "--fields", "pressure_pascals,bogus"], "unknown field 'bogus'; the fields are host_time_ns, time (timestamp_seconds),"),
        (["dump", "x.mcap", "--format", "xml"], "invalid choice: 'xml'"),
        (["plot", "x.mcap", "--fields", ""], "needs at least one field name"),
        (["convert", "x.mcap"], "the following arguments are required: -o/--output"),
    ],
)
def test_usage_errors_of_the_recording_commands_exit_with_2(args, message, capsys):
    with pytest.raises(SystemExit) as exited:
        main(args)
    assert exited.value.code == 2 and message in capsys.readouterr().err


def test_record_makes_no_file_for_a_port_that_fails_and_keeps_an_existing_one(tmp_path, capsysbinary):
    path = tmp_path / "r.mcap"
    status, _, err = run_main(["record", "/dev/tyrn-missing-port", "-o", path], capsysbinary)
    assert status == 1 and "Serial port '/dev/tyrn-missing-port' not found" in err and not path.exists()
    path.write_bytes(b"precious")
    status, _, err = run_main(["record", "/dev/tyrn-missing-port", "-o", path], capsysbinary)
    assert (status, err) == (1, f"tyrn: '{path}' exists; --force overwrites it\n")
    assert path.read_bytes() == b"precious"


def test_record_progress_off_a_terminal_is_a_plain_line_every_ten_seconds():
    from tyrn.cli.recording_progress import PLAIN_SECONDS, RecordingProgress

    now = [0.0]
    out = io.StringIO()
    with RecordingProgress(out, lambda: 2_500_000, None, clock=lambda: now[0]) as progress:
        for second in range(0, 26):
            now[0] = float(second)
            progress.update(packets=1000 * second, elapsed=float(second))
        progress.update(packets=26_000, elapsed=26.0, force=True)  # the summary line follows instead
    assert PLAIN_SECONDS == 10.0
    assert out.getvalue().splitlines() == [
        "0 packets  0/s  2.50 MB  0:00:00",
        "10,000 packets  1,000/s  2.50 MB  0:00:10",
        "20,000 packets  1,000/s  2.50 MB  0:00:20",
    ]


class ScriptedBoard:
    """A client whose polls return the batches of a script in turn (then nothing); an
    exception in the script is raised by its poll."""

    def __init__(self, script: list[object]) -> None:
        self.script = script
        self.polls = 0

    def get_data_packets(self, block: bool = False) -> list[TYRNDataPacket]:
        assert not block  # the recorder must never make the client wait
        self.polls += 1
        item = self.script.pop(0) if self.script else []
        if isinstance(item, Exception):
            raise item
        return item  # type: ignore[return-value]


def batch(n: int) -> list[TYRNDataPacket]:
    return [TYRNDataPacket.default_zero()] * n


def record_script(script, *, now=None, stream=None, **options):
    """The recorder over a scripted board, polling every 0.25 s of a fake clock (`now`, a
    one-item list); returns its result and its writer, closed."""
    from tyrn.cli.record import record

    now = now if now is not None else [0.0]
    writer = RecordingWriter(stream or io.BytesIO(), library="test", sync=False, clock=lambda: now[0])
    writer.start({})
    options = {"count": None, "duration": None, "first_packet_timeout": 30.0, "stop": lambda: False} | options
    result = record(ScriptedBoard(list(script)), writer, progress=lambda packets, elapsed: None, poll_seconds=0.25,
                    clock=lambda: now[0], sleep=lambda seconds: now.__setitem__(0, now[0] + seconds), **options)
    writer.close()  # does nothing after a write failure
    return result, writer


@pytest.mark.parametrize(
    "script, limits, packets, failure, seconds",
    [
        # The batch that crosses the count is cut to it.
        ([batch(3), batch(3), batch(3)], dict(count=5), 5, None, 0.25),
        # Polls every 0.25 s: the one at 1 s is the last.
        ([batch(1)] * 10, dict(duration=1.0), 5, None, 1.0),
        ([batch(1)] * 10, dict(stop_after=2), 2, None, 0.25),
        ([], dict(first_packet_timeout=1.0), 0, "no telemetry arrived within 1 s", 1.25),
        # A failing link ends the recording with what came before, not with an exception.
        ([batch(2), OSError("the port went away")], {}, 2, "lost the board: the port went away", 0.25),
    ],
    ids=["count", "duration", "stop", "no-telemetry", "link-failure"],
)
def test_the_recorder_stops_at_each_of_its_limits(script, limits, packets, failure, seconds):
    stream = io.BytesIO()
    calls = [0]

    def stop() -> bool:
        calls[0] += 1
        return calls[0] >= limits.get("stop_after", math.inf)

    result, writer = record_script(
        script,
        count=limits.get("count"),
        duration=limits.get("duration"),
        first_packet_timeout=limits.get("first_packet_timeout", 30.0),
        stop=stop,
        stream=stream,
    )
    assert (result.packets, result.failure, result.seconds) == (packets, failure, seconds)
    assert writer.packets == packets
    # The events channel says why the recording ended early: a silent board warns, a lost link is an error.
    ended = [] if failure is None else [(4 if failure.startswith("lost") else 3, failure)]
    assert events_of(stream.getvalue())[1:] == ended



def stamped(*stamps: float) -> list[TYRNDataPacket]:
    return [TYRNDataPacket(stamp, *[0.0] * 17) for stamp in stamps]


class Answers:
    """The device ids a board gives when asked, in turn."""

    def __init__(self, *ids: int | None) -> None:
        self.ids = list(ids)
        self.asked = 0

    def __call__(self) -> int | None:
        self.asked += 1
        return self.ids.pop(0)


@pytest.mark.parametrize(
    "script, answers, packets, failure, asked",
    [
        # A board that restarts its clock is asked at once; the same board goes on. (Each
        # first batch is one packet: older ones in it would be dropped as queued before.)
        ([stamped(5.1), stamped(0.0, 0.1), stamped(0.2)], [0xA], 4, None, 1),
        # A swapped board shows by its clock: the packets before the jump are kept.
        ([stamped(5.1), stamped(5.2, 0.0, 0.1), stamped(0.2)], [0xB], 2,
         "the board now answers as 0x000000000000000B, not 0x000000000000000A as when the recording began", 1),
        # Asked every 0.5 s (each poll is 0.25 s): a change without a jump costs the batch it is found in.
        ([stamped(t) for t in range(1, 7)], [0xA, 0xB], 4,
         "the board now answers as 0x000000000000000B, not 0x000000000000000A as when the recording began", 2),
        # A board that does not answer is not taken for another.
        ([stamped(1.0), stamped(0.5), stamped(0.6)], [None], 3, None, 1),
    ],
    ids=["restarted", "swapped", "found-by-asking", "no-answer"],
)
def test_a_different_board_ends_the_recording_before_any_packet_of_it(script, answers, packets, failure, asked):
    from tyrn.cli.record import SameBoard

    now = [0.0]
    ask = Answers(*answers)
    same_board = SameBoard(ask, 0xA, every=0.5, clock=lambda: now[0])
    result, writer = record_script(script, now=now, count=sum(len(b) for b in script), same_board=same_board)
    assert (result.packets, result.failure, ask.asked) == (packets, failure, asked)
    assert writer.packets == packets


class FullDisk(io.BytesIO):
    """A file on a disk that fills after `room` bytes."""

    name = "full.mcap"

    def __init__(self, room: int) -> None:
        super().__init__()
        self.room = room

    def write(self, data) -> int:  # type: ignore[override]
        if self.tell() + len(data) > self.room:
            raise OSError(28, "No space left on device")
        return super().write(data)


def record_spans(data: bytes) -> list[tuple[int, int, int]]:
    """(opcode, start, end) of each record of an MCAP file, after its leading magic."""
    spans, at = [], 8
    while at + 9 <= len(data):
        opcode, length = struct.unpack_from("<BQ", data, at)
        spans.append((opcode, at, at + 9 + length))
        at += 9 + length
    return spans


CHUNK_OPCODE, MESSAGE_INDEX_OPCODE = 0x06, 0x07


# The disk fills after a chunk, inside its message indexes (the chunk is in the file all the
# same and its packets are counted), or inside a chunk. Where the records fall is read off a
# recording of the same script, so the cases hold whatever the compressor makes of the bytes.
@pytest.mark.parametrize("where", ["in the first chunk's indexes", "inside the second chunk", "inside a later chunk"])
def test_a_write_failure_ends_the_recording_naming_the_file_and_the_packets_it_kept(where, tmp_path):
    script = [batch(10)] * 500
    whole = io.BytesIO()
    record_script(script, stream=whole, count=5_000)
    spans = record_spans(whole.getvalue())
    chunks = [(start, end) for opcode, start, end in spans if opcode == CHUNK_OPCODE]
    after_first = spans[[span[1:] for span in spans].index(chunks[0]) + 1]
    assert after_first[0] == MESSAGE_INDEX_OPCODE and len(chunks) > 4
    room, chunk_cut = {
        "in the first chunk's indexes": (after_first[1] + 5, False),
        "inside the second chunk": (sum(chunks[1]) // 2, True),
        "inside a later chunk": (sum(chunks[3]) // 2, True),
    }[where]
    stream = FullDisk(room)
    result, writer = record_script(script, stream=stream, count=5_000)
    assert result.failure == "cannot write 'full.mcap': No space left on device"
    # The count is what the file holds, not what was received.
    (tmp_path / "kept.mcap").write_bytes(stream.getvalue())
    kept = read_recording(tmp_path / "kept.mcap")
    assert result.packets == writer.packets_written == kept.packets > 0
    assert (writer.packets > kept.packets) == chunk_cut and not kept.complete


def test_a_disk_full_from_the_start_fails_the_header_by_name():
    writer = RecordingWriter(FullDisk(10), library="test", sync=False)
    with pytest.raises(OSError) as failed:
        writer.start({})
    assert str(failed.value) == "cannot write 'full.mcap': No space left on device"
    assert failed.value.packets_written == 0 and failed.value.errno == 28


def test_without_the_schemas_package_a_recording_carries_the_telemetry_alone(monkeypatch):
    from mcap.reader import make_reader

    from tyrn.recording import standard

    def missing(*args: object) -> None:
        raise MissingExtra("foxglove_schemas_protobuf", "record", "writing a recording")

    monkeypatch.setattr(standard, "require", missing)
    stream = io.BytesIO()
    writer = RecordingWriter(stream, library="test", sync=False)
    writer.start({})
    writer.write(batch(3), 1)
    writer.event("ignored", 2)
    writer.close()
    summary = make_reader(io.BytesIO(stream.getvalue())).get_summary()
    assert [channel.topic for channel in summary.channels.values()] == ["/tyrn/telemetry"]
    assert summary.statistics.message_count == 3
