"""Every command that writes a file: it never writes over its input or an existing file
without --force, refuses directories, FIFOs, devices and unknown formats before it opens
them, and a write that fails half-way leaves the old file as it was and no litter."""

from __future__ import annotations

import errno
import os
import subprocess
import sys
from pathlib import Path

import pytest

from tyrn import output_files
from tyrn.cli.main import main
from tyrn_client import TYRNDataPacket
from conftest import tyrn
from test_recording import write_recording

MISSING_PORT = "/dev/tyrn-missing-port"
OLD = b"precious old content\n"


@pytest.fixture
def recording(tmp_path):
    packets = [TYRNDataPacket(*[0.01 * i + k for k in range(18)]) for i in range(20)]
    return write_recording(tmp_path / "flight.mcap", [(10**18, packets)])


def run(args, capsys) -> tuple[int, str]:
    status = main([str(arg) for arg in args])
    return status, capsys.readouterr().err


# The commands that write a file from a recording, with the options that pick their format.
WRITERS = {
    "dump": (["dump", "{input}", "-o", "{output}"], "out.csv"),
    "dump-parquet": (["dump", "{input}", "--format", "parquet", "-o", "{output}"], "out.parquet"),
    "convert": (["convert", "{input}", "-o", "{output}"], "out.log"),
    "convert-ros2": (["convert", "{input}", "--to", "ros2", "-o", "{output}"], "bag.mcap"),
    "plot": (["plot", "{input}", "-o", "{output}"], "out.png"),
}


def writer_args(name: str, source: Path, target: Path, *extra: str) -> list[str]:
    template, _ = WRITERS[name]
    return [part.format(input=source, output=target) for part in template] + list(extra)


def needs_extra(name: str) -> None:
    if name == "plot":
        pytest.importorskip("matplotlib")
    if name == "dump-parquet":
        pytest.importorskip("pyarrow")
    if name == "convert-ros2":
        pytest.importorskip("rosbags")


def same_file(recording: Path, tmp_path: Path) -> Path:
    return recording


def symlink_to_input(recording: Path, tmp_path: Path) -> Path:
    link = tmp_path / "link.out"
    link.symlink_to(recording)
    return link


def hard_link_to_input(recording: Path, tmp_path: Path) -> Path:
    link = tmp_path / "hard.out"
    os.link(recording, link)
    return link


def input_through_another_name(recording: Path, tmp_path: Path) -> Path:
    return tmp_path / "." / ".." / tmp_path.name / recording.name


@pytest.mark.parametrize("name", WRITERS)
@pytest.mark.parametrize("alias", [same_file, symlink_to_input, hard_link_to_input, input_through_another_name])
def test_a_command_refuses_to_write_over_its_own_input_even_with_force(name, alias, recording, tmp_path, capsys):
    needs_extra(name)
    before = recording.read_bytes()
    status, err = run(writer_args(name, recording, alias(recording, tmp_path), "--force"), capsys)
    assert status == 1 and "writing it would destroy what is read" in err, err
    assert recording.read_bytes() == before


@pytest.mark.parametrize("name", WRITERS)
def test_an_existing_file_is_kept_without_force_and_replaced_with_it(name, recording, tmp_path, capsys):
    needs_extra(name)
    target = tmp_path / WRITERS[name][1]
    target.write_bytes(OLD)
    target.chmod(0o640)
    status, err = run(writer_args(name, recording, target), capsys)
    assert (status, err) == (1, f"tyrn: '{target}' exists; --force overwrites it\n")
    assert target.read_bytes() == OLD

    status, err = run(writer_args(name, recording, target, "--force"), capsys)
    assert status == 0, err
    assert target.read_bytes() != OLD and len(target.read_bytes()) > 100
    assert (target.stat().st_mode & 0o777) == 0o640  # the file's permissions stay
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted([recording.name, target.name])


def test_a_symbolic_link_as_output_is_kept_and_its_target_replaced(recording, tmp_path, capsys):
    real = tmp_path / "real.csv"
    real.write_bytes(OLD)
    link = tmp_path / "link.csv"
    link.symlink_to(real)
    status, err = run(["dump", recording, "-o", link, "--force"], capsys)
    assert status == 0, err
    assert link.is_symlink() and real.read_text().startswith("host_time_ns,")


def make_fifo(tmp_path: Path) -> str:
    path = tmp_path / "fifo.png"
    os.mkfifo(path)
    return str(path)


SPECIAL_OUTPUTS = {
    "directory": (lambda tmp_path: str(tmp_path), "is a directory; give a file name"),
    "fifo": (make_fifo, "is a FIFO, not a regular file; give a file name"),
    "device": (lambda tmp_path: "/dev/null", "is a device, not a regular file; give a file name"),
}


@pytest.mark.parametrize("kind", SPECIAL_OUTPUTS)
@pytest.mark.parametrize(
    "command",
    [
        ["dump", "{input}", "-o", "{output}"],
        ["convert", "{input}", "-o", "{output}"],
        ["plot", "{input}", "-o", "{output}"],
        ["record", MISSING_PORT, "-o", "{output}"],
        ["calibrate", MISSING_PORT, "--plot", "{output}"],
        ["stream", MISSING_PORT, "--csv", "{output}"],
    ],
    ids=lambda command: command[0],
)
def test_what_is_not_a_regular_file_is_refused_before_it_is_opened(kind, command, recording, tmp_path):
    if command[0] in ("plot", "calibrate"):
        pytest.importorskip("matplotlib")
    make, message = SPECIAL_OUTPUTS[kind]
    output = make(tmp_path)
    args = [part.format(input=recording, output=output) for part in command]
    # Run apart, with a time limit: an output opened as a FIFO would wait for a reader forever.
    result = tyrn(*args, "--force", timeout=60)
    assert (result.returncode, result.stderr) == (1, f"tyrn: '{output}' {message}\n")


@pytest.mark.parametrize(
    ("args", "message"),
    [
        (["dump", "{input}", "-o", "{dir}/out.xlsx"], "has '.xlsx', which names no format this command writes; use one of .csv, .jsonl, .parquet, or give --format"),
        (["dump", "{input}", "-o", "{dir}/out.mcap"], "has '.mcap', which names no format"),
        (["convert", "{input}", "-o", "{dir}/copy.mcap"], "tyrn: '{dir}/copy.mcap' has '.mcap', which names no format this command writes; use .log\n"),
        (["plot", "{input}", "-o", "{dir}/out.jpg"], "has '.jpg', which names no format this command writes; use one of .png, .svg, .pdf"),
        (["plot", "{input}", "-o", "{dir}/picture"], "has no extension, which names no format"),
        (["calibrate", MISSING_PORT, "--plot", "{dir}/field.gif"], "which names no format this command writes; use one of .png, .svg, .pdf\n"),
    ],
)
def test_an_unknown_extension_is_refused_with_the_known_ones(args, message, recording, tmp_path, capsys):
    if args[0] == "calibrate":
        pytest.importorskip("matplotlib")  # without it, --plot is refused for that first
    status, err = run([part.format(input=recording, dir=tmp_path) for part in args], capsys)
    assert status == 1 and message.format(dir=tmp_path) in err, err
    assert sorted(tmp_path.iterdir()) == [recording]


def test_format_wins_over_the_extension_and_no_extension_gives_the_default(recording, tmp_path, capsys):
    assert run(["dump", recording, "-o", tmp_path / "rows.txt", "--format", "jsonl"], capsys)[0] == 0
    assert (tmp_path / "rows.txt").read_text().startswith('{"host_time_ns":')
    assert run(["dump", recording, "-o", tmp_path / "rows"], capsys)[0] == 0
    assert (tmp_path / "rows").read_text().startswith("host_time_ns,timestamp_seconds,")


@pytest.mark.parametrize("name", WRITERS)
@pytest.mark.parametrize(
    ("fault", "status", "message"),
    [
        (OSError(errno.ENOSPC, "No space left on device"), 1, "No space left on device; it was not changed"),
        (KeyboardInterrupt(), 130, ""),
    ],
    ids=["disk-full", "ctrl-c"],
)
def test_a_write_that_fails_before_it_is_complete_leaves_the_old_file_and_no_litter(
    name, fault, status, message, recording, tmp_path, capsys, monkeypatch
):
    needs_extra(name)
    target = tmp_path / WRITERS[name][1]
    target.write_bytes(OLD)

    def fail(fd: int) -> None:
        raise fault

    # The last step before the rename: everything has been written by then.
    monkeypatch.setattr(output_files.os, "fsync", fail)
    got, err = run(writer_args(name, recording, target, "--force"), capsys)
    assert got == status and message in err, err
    assert target.read_bytes() == OLD
    assert sorted(p.name for p in tmp_path.iterdir()) == sorted([recording.name, target.name])


@pytest.mark.parametrize(
    "args",
    [
        ["record", MISSING_PORT, "-o", "{dir}/missing/r.mcap"],
        ["dump", "{input}", "-o", "{dir}/missing/out.csv"],
        ["convert", "{input}", "-o", "{dir}/missing/out.log"],
        ["stream", MISSING_PORT, "--csv", "{dir}/missing/out.csv"],
    ],
    ids=lambda args: args[0],
)
def test_an_output_folder_that_cannot_take_a_file_is_refused_first(args, recording, tmp_path, capsys):
    status, err = run([part.format(input=recording, dir=tmp_path) for part in args], capsys)
    assert (status, err) == (1, f"tyrn: cannot write '{tmp_path}/missing/{Path(args[-1]).name}': No such file or directory\n")


def test_record_refuses_to_record_over_the_log_it_replays(tmp_path, capsys):
    from tyrn import logfile

    log = tmp_path / "flight.log"
    logfile.write_log(log, records=3)
    before = log.read_bytes()
    status, err = run(["record", MISSING_PORT, "-o", log, "--replay", log, "--force"], capsys)
    assert status == 1 and "is the input" in err, err
    assert log.read_bytes() == before


def test_open_new_regular_refuses_a_fifo_that_appeared_after_the_check_without_blocking(tmp_path):
    path = make_fifo(tmp_path)
    with pytest.raises(output_files.OutputRefused, match="cannot write|is a FIFO"):
        output_files.open_new_regular(path, force=True)


def test_dump_appending_to_its_own_input_through_the_shell_is_refused(recording):
    before = recording.read_bytes()
    with open(recording, "ab") as appended:
        result = subprocess.run([sys.executable, "-m", "tyrn", "dump", str(recording)], stdout=appended,
                                stderr=subprocess.PIPE, text=True, timeout=60)
    assert result.returncode == 1 and "standard output is the input" in result.stderr
    assert recording.read_bytes() == before


@pytest.mark.parametrize(
    ("output", "message"),
    [
        ("", "tyrn: the output needs a file name\n"),
        ("{dir}/newdir/", "tyrn: '{dir}/newdir/' names a directory, which does not exist; give a file name\n"),
    ],
    ids=["empty", "trailing-slash"],
)
def test_an_output_that_names_no_file_is_refused(output, message, recording, tmp_path, capsys):
    status, err = run(["dump", recording, "-o", output.format(dir=tmp_path)], capsys)
    assert (status, err) == (1, message.format(dir=tmp_path))
    assert sorted(tmp_path.iterdir()) == [recording]


def test_a_new_output_gets_the_permissions_the_umask_allows(recording, tmp_path, capsys):
    old = os.umask(0o027)
    try:
        assert run(["dump", recording, "-o", tmp_path / "new.csv"], capsys)[0] == 0
    finally:
        os.umask(old)
    assert ((tmp_path / "new.csv").stat().st_mode & 0o777) == 0o640


@pytest.mark.skipif(os.geteuid() != 0, reason="only root can give a file to another user")
def test_a_replaced_output_keeps_its_owner(recording, tmp_path, capsys):
    target = tmp_path / "theirs.csv"
    target.write_bytes(OLD)
    os.chown(target, 4321, 4321)
    assert run(["dump", recording, "-o", target, "--force"], capsys)[0] == 0
    assert (target.stat().st_uid, target.stat().st_gid) == (4321, 4321) and target.read_bytes() != OLD


def test_a_port_that_fails_makes_no_csv_file_and_keeps_an_existing_one(tmp_path, capsys):
    path = tmp_path / "t.csv"
    status, err = run(["stream", MISSING_PORT, "--csv", path], capsys)
    assert status == 1 and "not found" in err and not path.exists()
    path.write_bytes(OLD)
    assert run(["stream", MISSING_PORT, "--csv", path, "--force"], capsys)[0] == 1
    assert path.read_bytes() == OLD
