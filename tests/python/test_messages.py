"""What the command line says on Linux: hints for ports that are missing or not allowed, the
install command that fits how the package was installed, and a live table that never cuts
a value and shows nothing before its port opened."""

from __future__ import annotations

import errno
import json
import re

import pytest

from tyrn.cli import ports
from tyrn.cli.common import NOT_FOUND_HINT, PERMISSION_HINT, describe_open_failure
from tyrn.cli.main import main
from tyrn.extras import install_command
from conftest import needs_sim, panic_exception_class
from test_cli import MISSING_PORT, board, run_on_terminal  # noqa: F401  (board: a fixture)

PORT = "/dev/ttyACM3"


def library_error(text: str, number: int | None) -> OSError:
    """An OSError as tyrn_client raises it: the text its only argument, the errno beside it."""
    error = OSError(text)
    error.errno = number
    return error


BUSY_HINT = f"Another program is using '{PORT}'; close it and try again."


@pytest.mark.parametrize(
    ("error", "hint"),
    [
        (library_error(f"Serial port '{PORT}' not found. Check the port name (e.g. COM8, /dev/ttyACM0).", errno.ENOENT), NOT_FOUND_HINT),
        (library_error(f"Serial port '{PORT}' not found. Check the port name (e.g. COM8, /dev/ttyACM0).", errno.ENXIO), NOT_FOUND_HINT),
        (library_error(f"Permission denied opening serial port '{PORT}'. Try running as admin or fixing udev permissions.", errno.EACCES), PERMISSION_HINT),
        (library_error(f"Permission denied opening serial port '{PORT}'. Try running as admin or fixing udev permissions.", errno.EPERM), PERMISSION_HINT),
        (OSError(errno.ENOENT, "No such file or directory"), NOT_FOUND_HINT),
        (library_error(f"Failed to open serial port '{PORT}': Device or resource busy", errno.EBUSY), BUSY_HINT),
        (library_error(f"Failed to open serial port '{PORT}': Unable to acquire exclusive lock on serial port", errno.EBUSY), BUSY_HINT),
        (library_error(f"Failed to open serial port '{PORT}': Input/output error", errno.EIO), None),
        # The words alone decide nothing: without an errno there is no hint.
        (library_error(f"Failed to open serial port '{PORT}': busy, not found, exclusive lock", None), None),
    ],
    ids=["enoent", "enxio", "eacces", "eperm", "plain-oserror", "ebusy", "exclusive-lock", "other", "no-errno"],
)
def test_an_open_failure_keeps_the_librarys_text_and_adds_what_to_do_on_linux(error, hint):
    lines = describe_open_failure(PORT, error).splitlines()
    assert lines[0] == str(error)
    assert lines[1:] == ([hint] if hint else [])
    assert "admin" not in "".join(lines[1:]) and "COM" not in "".join(lines[1:])


class NotTheLibrarys(BaseException):
    pass


@pytest.mark.parametrize(
    ("raised", "line"),
    [
        (panic_exception_class()("cannot convert float seconds to Duration: value is negative"),
         "tyrn: internal error: cannot convert float seconds to Duration: value is negative"),
        (OSError("Serial port disconnected"), "tyrn: Serial port disconnected"),
        (NotTheLibrarys("goes on"), None),
    ],
    ids=["panic", "oserror", "other-base-exception"],
)
def test_the_librarys_failures_end_a_command_with_one_line_and_others_go_on(monkeypatch, capsys, raised, line):
    def run(args: object) -> int:
        raise raised

    monkeypatch.setattr(ports, "run", run)
    if line is None:
        with pytest.raises(NotTheLibrarys):
            main(["ports"])
        return
    assert main(["ports"]) == 1
    assert capsys.readouterr().err.splitlines() == [line]


def test_the_linux_hints_name_the_linux_ways():
    assert "/dev/ttyACM0" in NOT_FOUND_HINT and "tyrn ports" in NOT_FOUND_HINT
    assert "dialout" in PERMISSION_HINT and "udev rule" in PERMISSION_HINT


@pytest.mark.parametrize(
    ("recorded", "command"),
    [
        (json.dumps({"url": "file:///home/me/tyrn%20client", "dir_info": {}}), "pip install '/home/me/tyrn client[analysis]'"),
        (json.dumps({"url": "file:///src/tyrn", "dir_info": {"editable": True}}), "pip install -e '/src/tyrn[analysis]'"),
        (None, "pip install 'tyrn_client[analysis]'"),  # from a package index
        (json.dumps({"url": "https://example.org/tyrn.whl", "archive_info": {}}), "pip install 'tyrn_client[analysis]'"),
        ("not json", "pip install 'tyrn_client[analysis]'"),
        ("", "pip install 'tyrn_client[analysis]' (from a checkout: pip install '.[analysis]')"),  # not installed
    ],
    ids=["checkout", "editable", "index", "wheel-url", "unreadable", "source-tree"],
)
def test_the_install_hint_matches_how_the_package_was_installed(recorded, command):
    assert install_command("analysis", lambda: recorded) == command


def test_a_checkout_in_the_current_folder_is_named_dot(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    recorded = json.dumps({"url": tmp_path.as_uri(), "dir_info": {}})
    assert install_command("record", lambda: recorded) == "pip install '.[record]'"


def screen_text(shown: str) -> str:
    return re.sub(r"\x1b\[[0-9;?]*[A-Za-z]", "", shown)


@needs_sim
@pytest.mark.parametrize("columns", [60, 100])
def test_a_live_table_on_a_narrow_terminal_leaves_columns_out_whole_and_says_so(board, columns):  # noqa: F811
    text = screen_text(run_on_terminal("stream", board.port, "--duration", "0.5", columns=columns))
    # Each redraw starts at the heading: after the last one, the summary once, as the
    # table's status line, and nothing printed after the table.
    assert text[text.rindex("time s") :].count("Received ") == 1
    heading = next(line.split("\r")[-1] for line in text.splitlines() if line.lstrip().startswith("time s"))
    assert len(heading) <= columns
    for line in text.replace("\r", "\n").splitlines():
        assert len(line) <= columns
        cells = line.split()
        if cells and re.fullmatch(r"\d+\.\d{3}", cells[0]):  # a row of the table
            assert all(re.fullmatch(r"-?\d+\.\d+", cell) for cell in cells), line
    if columns == 60:
        assert re.search(r"tilt left out: the\s+terminal\s+is\s+too\s+narrow", text) and "tilt deg" not in heading
    else:
        assert "left out" not in text and heading.rstrip().endswith("tilt deg")


def test_a_live_table_shows_nothing_before_its_port_opened():
    text = screen_text(run_on_terminal("stream", MISSING_PORT, status=1))
    assert "time s" not in text and "not found" in text
