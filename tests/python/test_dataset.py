"""The Parquet dataset of many recordings: where its partitions go, that DuckDB, Polars and
pyarrow read back exactly what the recordings hold, that adding again changes nothing, that
an interrupted add leaves nothing half written in view, that a damaged recording is added up
to its damage and flagged, and `tyrn dataset` on bad input.

Needs the dataset extra (pyarrow, duckdb); the Polars reader also needs polars.
"""

from __future__ import annotations

import datetime
import json
import math
import os
import pathlib
import re
import shutil
import subprocess
import sys
from collections.abc import Callable

import numpy as np
import pytest

pytest.importorskip("mcap", reason="the record extra (mcap) is not installed")
pytest.importorskip("pyarrow", reason="the dataset extra is not installed")
duckdb = pytest.importorskip("duckdb", reason="the dataset extra is not installed")

import pyarrow.dataset  # noqa: E402
import pyarrow.parquet  # noqa: E402
from tyrn_client import TYRNDataPacket  # noqa: E402

from conftest import tyrn  # noqa: E402
from tyrn.cli.main import main  # noqa: E402
from tyrn.dataset import ADDED, EMPTY, FAILED, FLIGHTS, REPLACED, TELEMETRY, UNCHANGED, add, add_one  # noqa: E402
from tyrn.dataset.add import write_parquet  # noqa: E402
from tyrn.extras import install_command  # noqa: E402
from tyrn.recording import FIELDS, RecordingWriter, load  # noqa: E402
from tyrn.sim import Simulator, SimulatorError, find_sim  # noqa: E402

BOARD_A, BOARD_B, SIM_BOARD = "0x00000000000000A1", "0xFFFFFFFFFFFFFFB2", "0x00000000000000C3"
NAN_PAYLOAD = float(np.array([0x7FC01234], np.uint32).view(np.float32)[0])
PARTITION = re.compile(r"device_id=(0x[0-9A-F]{16})/date=(\d{4}-\d\d-\d\d)/flight_id=(f[0-9a-f]{16})/part-0\.parquet")


def write_recording(path: pathlib.Path, board: str, start_ns: int, packets: int = 2000, finish: bool = True) -> pathlib.Path:
    """A recording of a 1 kHz board polled every 50 ms, its values awkward for float32 (digits
    it cannot keep, a NaN with a payload, a subnormal, infinities)."""
    rng = np.random.default_rng(start_ns % 1000)
    values = rng.normal(size=(packets, 17)).astype(np.float32).astype(np.float64) * 1000 + 0.1
    values[::97, 3] = NAN_PAYLOAD
    values[::89, 4] = 1e-45
    values[::83, 5] = math.inf
    batch = [TYRNDataPacket(i / 1000 + 1e-9, *row) for i, row in enumerate(values.tolist())]
    metadata = {
        "device_info": {"id": board, "firmware_version": "2.1.0"},
        "device_config": {"name": f"board {board[-2:]}", "frequency": "1000", "protocol": "USB"},
        "calibration": {"magnetometer_offsets": "[12.0, -8.0, 5.0]", "magnetometer_scale_matrix": "[[1, 0, 0], [0, 1, 0], [0, 0, 1]]"},
    }
    with open(path, "wb") as stream:
        writer = RecordingWriter(stream, library="test", sync=False, clock=lambda: 0.0)
        writer.start(metadata)
        for first in range(0, packets, 50):
            writer.write(batch[first : first + 50], start_ns + first * 1_000_000 + 7)
            writer.close_chunk()
        if finish:
            writer.close()
    return path


def snapshot(root: pathlib.Path) -> dict[str, tuple[int, bytes]]:
    return {str(p.relative_to(root)): (p.stat().st_mtime_ns, p.read_bytes()) for p in root.rglob("*") if p.is_file()}


def parquet_files(root: pathlib.Path, table: str) -> list[str]:
    return sorted(str(p.relative_to(root / table)) for p in (root / table).rglob("*") if p.is_file())


@pytest.fixture(scope="module")
def sim_recording(tmp_path_factory: pytest.TempPathFactory) -> pathlib.Path:
    """A real recording of the simulated board with its own device id, through its liftoff."""
    try:
        find_sim()
    except SimulatorError:
        pytest.skip("tyrn-sim cannot be found")
    path = tmp_path_factory.mktemp("sim") / "sim.mcap"
    with Simulator(profile="flight", frequency=500, extra_args=["--wait-for-client", "--device-id", str(int(SIM_BOARD, 16))]) as sim:
        recorded = tyrn("record", sim.port, "-o", path, "--duration", 8, timeout=68)
    assert recorded.returncode == 0, recorded.stderr
    return path


@pytest.fixture(scope="module")
def sources(tmp_path_factory: pytest.TempPathFactory, sim_recording: pathlib.Path) -> list[pathlib.Path]:
    folder = tmp_path_factory.mktemp("sources")
    day = 1_765_584_000 * 10**9  # 2025-12-13T00:00Z
    return [
        write_recording(folder / "a1.mcap", BOARD_A, day + 3_600 * 10**9),
        write_recording(folder / "a2.mcap", BOARD_A, day + 86_400 * 10**9 - 10**9),  # runs past midnight
        write_recording(folder / "b1.mcap", BOARD_B, day + 7_200 * 10**9, packets=3000),
        sim_recording,
    ]


@pytest.fixture(scope="module")
def dataset(tmp_path_factory: pytest.TempPathFactory, sources: list[pathlib.Path]) -> pathlib.Path:
    root = tmp_path_factory.mktemp("fleet") / "fleet"
    outcomes = [added.outcome for added in add(root, map(str, sources), jobs=2)]
    assert outcomes == [ADDED] * len(sources)
    return root


def test_each_recording_has_a_partition_of_its_board_start_date_and_flight_in_both_tables(dataset, sources):
    telemetry, flights = parquet_files(dataset, TELEMETRY), parquet_files(dataset, FLIGHTS)
    assert telemetry == flights and len(telemetry) == len(sources)
    found = {}
    for path in telemetry:
        match = PARTITION.fullmatch(path)
        assert match, path
        found[match[3]] = (match[1], match[2])
    expected = set()
    for source in sources:
        recording = load(source)
        start = datetime.datetime.fromtimestamp(int(recording.host_time_ns[0]) // 10**9, datetime.timezone.utc)
        expected.add((recording.metadata["device_info"]["id"], start.date().isoformat()))
    assert set(found.values()) == expected
    assert not (dataset / ".incoming").exists() or not any((dataset / ".incoming").iterdir())


def read_duckdb(root: pathlib.Path, flight_id: str) -> dict[str, np.ndarray]:
    files = root / TELEMETRY / "**" / "*.parquet"
    relation = duckdb.sql(
        f"SELECT epoch_ns(host_time) AS host_time_ns, * EXCLUDE (host_time) FROM read_parquet('{files}', "
        f"hive_partitioning = true) WHERE flight_id = '{flight_id}'"
    )
    return {name: np.asarray(values) for name, values in relation.fetchnumpy().items()}


def read_polars(root: pathlib.Path, flight_id: str) -> dict[str, np.ndarray]:
    polars = pytest.importorskip("polars")
    frame = polars.scan_parquet(root / TELEMETRY / "**" / "*.parquet", hive_partitioning=True)
    frame = frame.filter(polars.col("flight_id") == flight_id).collect()
    return {"host_time_ns": frame["host_time"].dt.epoch("ns").to_numpy(), **{n: frame[n].to_numpy() for n in frame.columns}}


def read_pyarrow(root: pathlib.Path, flight_id: str) -> dict[str, np.ndarray]:
    table = pyarrow.dataset.dataset(root / TELEMETRY, partitioning="hive").to_table(
        filter=pyarrow.dataset.field("flight_id") == flight_id
    )
    columns = {name: table[name].to_numpy() for name in table.column_names}
    return {"host_time_ns": table["host_time"].cast("int64").to_numpy(), **columns}


@pytest.mark.parametrize("read", [read_duckdb, read_polars, read_pyarrow], ids=["duckdb", "polars", "pyarrow"])
def test_every_engine_reads_each_recordings_packets_bit_for_bit(read: Callable[..., dict[str, np.ndarray]], dataset, sources):
    ids = {PARTITION.fullmatch(path)[3] for path in parquet_files(dataset, TELEMETRY)}  # type: ignore[index]
    by_start = {}
    for flight_id in ids:
        columns = read(dataset, flight_id)
        by_start[int(columns["host_time_ns"][0])] = columns
    for source in sources:
        recording = load(source)
        got = by_start[int(recording.host_time_ns[0])]
        assert len(got["host_time_ns"]) == recording.packets
        assert np.array_equal(got["host_time_ns"].astype(np.int64), recording.host_time_ns)
        for name in FIELDS:
            expected = recording[name]
            assert got[name].dtype == expected.dtype, name
            assert np.array_equal(got[name].view(f"u{expected.itemsize}"), expected.view(f"u{expected.itemsize}")), name


def test_the_flights_table_says_what_each_recording_says_of_its_board_and_flight(dataset, sources):
    files = dataset / FLIGHTS / "**" / "*.parquet"
    rows = duckdb.sql(f"SELECT * FROM read_parquet('{files}', hive_partitioning = true) ORDER BY start_time").fetchall()
    names = [d[0] for d in duckdb.sql(f"SELECT * FROM read_parquet('{files}', hive_partitioning = true) LIMIT 0").description]
    by_source = {row[names.index("source")]: dict(zip(names, row)) for row in rows}
    assert len(rows) >= len(sources)
    for source in sources:
        row = by_source[str(source)]
        recording = load(source)
        assert (row["device_id"], row["packets"], row["complete"], row["damaged"]) == (
            recording.metadata["device_info"]["id"], recording.packets, True, False,
        )
        assert row["start_time"].timestamp() == pytest.approx(recording.host_time_ns[0] / 1e9)
    synthetic = by_source[str(sources[0])]
    assert (synthetic["name"], synthetic["firmware"], synthetic["frequency_hz"]) == ("board A1", "2.1.0", 1000)
    assert synthetic["magnetometer_offsets"] == [12.0, -8.0, 5.0]
    assert synthetic["magnetometer_scale_matrix"] == [1.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 1.0]
    assert synthetic["imu_gyroscope_offsets"] is None  # the recording does not say
    flown = by_source[str(sources[-1])]  # the simulator lifts off 2 s after the recorder opens it
    assert flown["flight_index"] == 0 and flown["liftoff_seconds"] is not None and flown["flights"] >= 1
    assert (flown["name"], flown["frequency_hz"], len(flown["magnetometer_offsets"]), len(flown["magnetometer_scale_matrix"])) == (
        "TYRN sim", 500, 3, 9,
    )


def test_adding_the_same_recordings_again_changes_no_file(dataset, sources):
    before = snapshot(dataset)
    assert [added.outcome for added in add(dataset, map(str, sources), jobs=2)] == [UNCHANGED] * len(sources)
    assert snapshot(dataset) == before


def rows(root: pathlib.Path, table: str) -> int:
    return duckdb.sql(f"SELECT count(*) FROM read_parquet('{root / table}/**/*.parquet', hive_partitioning = true)").fetchall()[0][0]


class Interrupted(KeyboardInterrupt):
    pass


@pytest.mark.parametrize(
    ("interrupted_write", "shorter_copy_first", "visible_rows"),
    [
        (1, False, (2000, 1)),  # nothing of the second recording
        (2, False, (4000, 1)),  # its telemetry whole, without its row
        (1, True, (3000, 1)),  # the shorter copy's telemetry, its row taken out
    ],
    ids=["telemetry", "flights", "replacing"],
)
def test_an_interrupted_add_shows_readers_only_whole_partitions_and_the_next_add_completes_it(
    interrupted_write, shorter_copy_first, visible_rows, tmp_path
):
    root = tmp_path / "fleet"
    first = write_recording(tmp_path / "first.mcap", BOARD_A, 10**18)
    second = write_recording(tmp_path / "second.mcap", BOARD_B, 10**18 + 10**12)
    shorter = write_recording(tmp_path / "shorter.mcap", BOARD_B, 10**18 + 10**12, packets=1000, finish=False)
    assert [added.outcome for added in add(root, [str(first), *([str(shorter)] if shorter_copy_first else [])])] == (
        [ADDED, ADDED] if shorter_copy_first else [ADDED]
    )
    writes = []

    def dies_halfway(table, path):
        writes.append(path)
        if len(writes) == interrupted_write:
            path.write_bytes(b"PAR1 half a file")
            raise Interrupted
        write_parquet(table, path)

    with pytest.raises(Interrupted):
        add_one(root, str(second), write=dies_halfway)
    # Readers see whole partitions only, and never the unfinished file.
    assert (rows(root, TELEMETRY), rows(root, FLIGHTS)) == visible_rows
    assert not [p for p in root.rglob("*") if p.is_file() and root / ".incoming" not in p.parents and p.name != "part-0.parquet"]

    assert [added.outcome for added in add(root, [str(first), str(second)])] == [UNCHANGED, ADDED]
    assert (rows(root, TELEMETRY), rows(root, FLIGHTS)) == (4000, 2)
    assert not (root / ".incoming").exists()


def test_what_a_killed_add_left_half_written_is_cleared_by_the_next(tmp_path):
    root = tmp_path / "fleet"
    gone = subprocess.run([sys.executable, "-c", "import os; print(os.getpid())"], capture_output=True, text=True)
    left = root / ".incoming" / f"{int(gone.stdout)}-abc"
    left.mkdir(parents=True)
    (left / "part-0.parquet.partial").write_bytes(b"PAR1")
    mine = root / ".incoming" / f"{os.getpid()}-def"  # a live add's: left alone
    mine.mkdir()
    list(add(root, [str(write_recording(tmp_path / "r.mcap", BOARD_A, 10**18))]))
    assert not left.exists() and mine.exists()


def test_a_damaged_recording_is_added_up_to_its_damage_flagged_and_replaced_by_a_whole_copy(tmp_path):
    whole = write_recording(tmp_path / "whole.mcap", BOARD_A, 10**18, packets=4000)
    cut = tmp_path / "cut.mcap"
    cut.write_bytes(whole.read_bytes()[: whole.stat().st_size // 2])
    damaged = load(cut)
    assert damaged.damaged and 0 < damaged.packets < 4000
    root = tmp_path / "fleet"

    [added] = add(root, [str(cut)])
    assert (added.outcome, added.packets, added.damage) == (ADDED, damaged.packets, damaged.damage)
    flights = f"{root}/{FLIGHTS}/**/*.parquet"
    query = f"SELECT packets, complete, finished, damaged, damage FROM read_parquet('{flights}', hive_partitioning = true)"
    assert duckdb.sql(query).fetchall() == [(damaged.packets, False, False, True, damaged.damage)]
    assert read_duckdb(root, added.partition.rpartition("=")[2])["pressure_pascals"].tobytes() == damaged["pressure_pascals"].tobytes()

    assert [a.outcome for a in add(root, [str(whole), str(cut)])] == [REPLACED, UNCHANGED]
    assert duckdb.sql(query).fetchall() == [(4000, True, True, False, None)]
    assert len(parquet_files(root, TELEMETRY)) == 1


def test_a_recording_without_packets_adds_nothing(tmp_path):
    empty = write_recording(tmp_path / "empty.mcap", BOARD_A, 10**18, packets=0)
    root = tmp_path / "fleet"
    assert [a.outcome for a in add(root, [str(empty)])] == [EMPTY]
    assert not (root / TELEMETRY).exists() and not (root / FLIGHTS).exists()


def run_main(args: list[str], capsys: pytest.CaptureFixture[str]) -> tuple[int, str, str]:
    status = main(args)
    out, err = capsys.readouterr()
    return status, out, err


@pytest.fixture
def small_dataset(tmp_path):
    recording = write_recording(tmp_path / "r.mcap", BOARD_A, 10**18)
    root = tmp_path / "fleet"
    assert [a.outcome for a in add(str(root), [recording])] == [ADDED]  # any path type
    return root, recording


@pytest.mark.parametrize("style", ["--csv", "--json"])
def test_query_prints_every_value_exactly_for_scripts(style, small_dataset, capsys):
    root, source = small_dataset
    recording = load(source)
    sql = "SELECT host_time, timestamp_seconds, pressure_pascals, raw_acceleration_x_gs FROM telemetry"
    status, out, err = run_main(["dataset", "query", str(root), sql, style], capsys)
    assert (status, err) == (0, "")
    if style == "--csv":
        lines = out.splitlines()
        assert lines[0] == "host_time,timestamp_seconds,pressure_pascals,raw_acceleration_x_gs"
        rows = [line.split(",") for line in lines[1:]]
    else:
        rows = [list(json.loads(line).values()) for line in out.splitlines()]
    assert len(rows) == recording.packets
    expected_time = np.datetime_as_string(recording.host_time_ns.astype("datetime64[ns]"), timezone="UTC")
    assert [row[0] for row in rows] == list(expected_time)
    for index, name in ((1, "timestamp_seconds"), (2, "pressure_pascals"), (3, "raw_acceleration_x_gs")):
        expected = recording[name]
        # NaN is null in JSON (empty in CSV); every other value reads back to its own bits.
        got = np.array([math.nan if row[index] in (None, "") else float(row[index]) for row in rows], expected.dtype)
        finite = ~np.isnan(expected)
        assert np.array_equal(got[finite].view(f"u{expected.itemsize}"), expected[finite].view(f"u{expected.itemsize}"))
        assert np.isnan(got[~finite]).all()


def test_query_joins_the_views_and_prints_a_table(small_dataset, capsys):
    root, _ = small_dataset
    sql = "SELECT f.device_id, count(*) AS packets FROM telemetry t JOIN flights f USING (flight_id) GROUP BY 1"
    status, out, err = run_main(["dataset", "query", str(root), sql], capsys)
    assert (status, err) == (0, "")
    assert out.split() == ["device_id", "packets", BOARD_A, "2000"]


@pytest.mark.parametrize(
    ("args", "message"),
    [
        (["query", "DIR", "SELEC 1"], 'tyrn: Parser Error: syntax error at or near "SELEC"'),
        (["query", "DIR", "SELECT nothing FROM flights"], 'tyrn: Binder Error: Referenced column "nothing" not found in FROM clause!'),
        (["query", "DIR", "SELECT error('no such flight')"], "tyrn: Invalid Input Error: no such flight"),
        (["query", "EMPTY", "SELECT 1"], "tyrn: 'EMPTY' holds no recordings yet: add some with tyrn dataset add"),
        (["query", "FILE", "SELECT 1"], "tyrn: 'FILE' is not a dataset folder"),
        (["query", "BROKEN", "SELECT 1"], "tyrn: cannot read the dataset in 'BROKEN': IO Error: No files found that match the pattern \"BROKEN/telemetry/**/*.parquet\""),
        (["add", "FILE", "RECORDING"], "tyrn: 'FILE' is not a folder: a dataset is a folder of Parquet files"),
        (["add", "DIR", "FILE", "RECORDING"], "tyrn: 'FILE' is not a recording: it is not an MCAP file"),
    ],
)
def test_bad_input_is_one_line_and_loses_nothing(args, message, small_dataset, tmp_path, capsys):
    root, recording = small_dataset
    (tmp_path / "EMPTY").mkdir()
    (tmp_path / "FILE").write_text("not a recording\n")
    shutil.copytree(root / FLIGHTS, tmp_path / "BROKEN" / FLIGHTS)  # its telemetry deleted by hand
    names = {name: str(tmp_path / name) for name in ("EMPTY", "FILE", "BROKEN")}
    names.update(DIR=str(root), RECORDING=str(recording))
    before = snapshot(root)
    status, out, err = run_main(["dataset", *(names.get(a, a) for a in args)], capsys)
    for name in ("FILE", "EMPTY", "BROKEN"):
        message = message.replace(name, names[name])
    assert (status, err) == (1, message + "\n")
    assert snapshot(root) == before and not out.startswith("Added")


@pytest.mark.parametrize(
    ("hidden", "action"),
    [
        ("duckdb", ["query", "DIR", "SELECT 1"]),
        ("pyarrow", ["add", "DIR", "RECORDING"]),
        ("mcap", ["add", "DIR", "RECORDING"]),
        ("pyarrow", ["query", "DIR", "SELECT 1"]),
    ],
)
def test_a_missing_extra_is_named_in_one_line(hidden, action, small_dataset, monkeypatch, capsys):
    root, recording = small_dataset
    for name in list(sys.modules):
        if name == hidden or name.startswith(hidden + "."):
            monkeypatch.delitem(sys.modules, name)
    monkeypatch.setitem(sys.modules, hidden, None)  # import now fails as if not installed
    names = {"DIR": str(root), "RECORDING": str(recording)}
    status, _, err = run_main(["dataset", *(names.get(a, a) for a in action)], capsys)
    expected = f"tyrn: tyrn dataset needs {hidden}, which is not installed: {install_command('dataset')}\n"
    assert (status, err) == (1, expected)


def test_add_reports_each_recording_and_fails_only_for_the_bad_one(tmp_path):
    good = write_recording(tmp_path / "good.mcap", BOARD_B, 10**18)
    (tmp_path / "bad.mcap").write_bytes(b"\x89MCAP0\r\n")
    result = tyrn("dataset", "add", tmp_path / "fleet", tmp_path / "bad.mcap", good, "--jobs", "2")
    assert result.returncode == 1
    assert result.stdout.startswith(f"Added {good}: 2,000 packets, ") and result.stdout.count("\n") == 1
    assert result.stderr.count("\n") == 1 and result.stderr.startswith(f"tyrn: '{tmp_path / 'bad.mcap'}'")


def test_add_says_what_became_of_each_recording(tmp_path, capsys):
    whole = write_recording(tmp_path / "whole.mcap", BOARD_A, 10**18)
    partial = write_recording(tmp_path / "partial.mcap", BOARD_A, 10**18, packets=500, finish=False)
    empty = write_recording(tmp_path / "empty.mcap", BOARD_A, 10**18 + 10**12, packets=0)
    root = str(tmp_path / "fleet")
    lines = []
    for files in ([partial, empty], [whole, partial]):
        status, out, err = run_main(["dataset", "add", root, *map(str, files), "--jobs", "1"], capsys)
        assert (status, err) == (0, "")
        lines += out.splitlines()
    where = re.escape(f"device_id={BOARD_A}/date=2001-09-09/flight_id=") + "f[0-9a-f]{16}"
    expected = [
        f"{re.escape(f'Added {partial}: 500 packets, ')}\\d+ flights? in {where}",
        re.escape(f"Skipped {empty}: it holds no packets"),
        f"{re.escape(f'Replaced by the longer copy {whole}: 2,000 packets, ')}\\d+ flights? in {where}",
        f"{re.escape(f'Unchanged {partial}: already in the dataset (')}{where}\\)",
    ]
    assert len(lines) == len(expected)
    for line, pattern in zip(lines, expected):
        assert re.fullmatch(pattern, line), (line, pattern)


def readme_readers() -> list[str]:
    readme = pathlib.Path(__file__).resolve().parents[2] / "README.md"
    section = readme.read_text(encoding="utf-8").split("### Datasets of many flights", 1)[1]
    block = re.search(r"```python\n(.*?)```", section, re.DOTALL)
    assert block, "the README's dataset section has no python block"
    return block[1].splitlines()


def test_the_readmes_one_line_readers_read_every_packet(dataset, sources, monkeypatch):
    polars = pytest.importorskip("polars")
    monkeypatch.chdir(dataset.parent)
    imports, *readers = readme_readers()
    assert imports == "import duckdb, polars, pyarrow.dataset" and len(readers) == 3
    count = {
        "DuckDBPyRelation": lambda found: found.aggregate("count(*)").fetchall()[0][0],
        "LazyFrame": lambda found: found.select(polars.len()).collect().item(),
        "FileSystemDataset": lambda found: found.count_rows(),
    }
    packets = sum(load(source).packets for source in sources)
    for line in readers:
        found = eval(line.replace("fleet", dataset.name), {"duckdb": duckdb, "polars": polars, "pyarrow": pyarrow})
        assert count[type(found).__name__](found) == packets, line


def test_a_worker_that_dies_fails_its_recordings_in_one_line_each(tmp_path, monkeypatch):
    import multiprocessing

    adding = sys.modules["tyrn.dataset.add"]  # the package's `add` is the function
    if multiprocessing.get_start_method() != "fork":
        pytest.skip("the workers inherit the fault only when forked")
    paths = [str(write_recording(tmp_path / f"{n}.mcap", BOARD_A, 10**18 + n * 10**12)) for n in range(3)]
    monkeypatch.setattr(adding, "add_one", lambda root, path: os._exit(9) if path == paths[0] else add_one(root, path))
    results = list(add(tmp_path / "fleet", paths, jobs=2))
    assert [r.source for r in results] == paths and results[0].outcome == "failed"
    assert results[0].error == f"cannot add '{paths[0]}': a worker process ended abruptly (out of memory?); add it again"
    assert all(r.outcome in ("added", "failed") for r in results[1:])


def test_an_add_stopped_by_its_caller_leaves_the_recordings_not_yet_started(tmp_path):
    paths = [str(write_recording(tmp_path / f"{n}.mcap", BOARD_B, 10**18 + n * 10**12)) for n in range(12)]
    root = tmp_path / "fleet"
    adding = add(root, paths, jobs=2)
    assert next(adding).outcome == ADDED
    adding.close()  # as Ctrl-C does while the command waits for a result
    added = rows(root, FLIGHTS)
    assert 1 <= added < len(paths)
    assert [a.outcome for a in add(root, paths, jobs=2)].count(ADDED) == len(paths) - added


def test_every_engine_infers_the_partition_keys_as_text_and_a_date(dataset):
    polars = pytest.importorskip("polars")
    files = f"{dataset / TELEMETRY}/**/*.parquet"
    relation = duckdb.sql(f"SELECT device_id, date, flight_id, host_time FROM read_parquet('{files}', hive_partitioning = true)")
    assert [str(kind) for kind in relation.types] == ["VARCHAR", "DATE", "VARCHAR", "TIMESTAMPTZ_NS"]
    schema = polars.scan_parquet(files, hive_partitioning=True).collect_schema()
    assert (schema["device_id"], schema["date"], schema["flight_id"]) == (polars.String, polars.Date, polars.String)
    assert schema["host_time"] == polars.Datetime("ns", "UTC")
    fields = pyarrow.dataset.dataset(dataset / TELEMETRY, partitioning="hive").schema
    assert [str(fields.field(name).type) for name in ("device_id", "date", "flight_id", "host_time")] == [
        "string", "string", "string", "timestamp[ns, tz=UTC]",
    ]
