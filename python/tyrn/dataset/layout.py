"""Where a dataset keeps what: the two tables, their partitions, and the files being written.

    DIR/telemetry/device_id=0x…/date=YYYY-MM-DD/flight_id=f…/part-0.parquet
    DIR/flights/device_id=0x…/date=YYYY-MM-DD/flight_id=f…/part-0.parquet
    DIR/.incoming/PID-RANDOM/                  partitions being written, renamed into place

Both tables share one partition path per recording, so a flight's row and its telemetry join
on the same keys and a query names either by the same filters. The partition values are in
the paths alone (not in the files) and are written so that every engine infers the same types:
the device id as `0x` and 16 hex digits (text: never a number, which would overflow a signed
64-bit integer), the date as ISO (a date), the flight id as `f` and 16 hex digits (text: never
all digits, which would make it a number in one partition and text in another).
"""

from __future__ import annotations

import datetime
import os
import pathlib
import shutil
import uuid

TELEMETRY = "telemetry"
FLIGHTS = "flights"
PART = "part-0.parquet"
# Hidden and outside both tables, so no reader's glob of a table reaches it.
INCOMING = ".incoming"
UNKNOWN_DEVICE = "unknown"  # a recording without the board's device information


def partition(device_id: str, first_host_time_ns: int, flight_id: str) -> str:
    """The partition of a recording, relative to a table's folder."""
    date = datetime.datetime.fromtimestamp(first_host_time_ns / 1e9, datetime.timezone.utc).date()
    return f"device_id={device_id}/date={date.isoformat()}/flight_id={flight_id}"


def incoming(root: pathlib.Path) -> pathlib.Path:
    """A new private folder to write a partition in; the process id lets a later add tell
    the folder of a killed one."""
    folder = root / INCOMING / f"{os.getpid()}-{uuid.uuid4().hex}"
    folder.mkdir(parents=True)
    return folder


def publish(written: pathlib.Path, final: pathlib.Path) -> None:
    """Renames a finished partition folder into place: readers see the old partition or the
    new one, never part of one. A partition already there is replaced (it is moved aside
    first: a directory cannot be renamed over one that is not empty)."""
    final.parent.mkdir(parents=True, exist_ok=True)
    try:
        os.rename(written, final)
        return
    except OSError as error:
        if not final.is_dir():
            raise error from None
    aside = written.with_name(written.name + "-replaced")
    os.rename(final, aside)
    os.rename(written, final)
    shutil.rmtree(aside, ignore_errors=True)


def withdraw(root: pathlib.Path, final: pathlib.Path) -> None:
    """Takes a partition out of its table (nothing when it is not there)."""
    aside = incoming(root) / "withdrawn"
    try:
        os.rename(final, aside)
    except FileNotFoundError:
        pass
    shutil.rmtree(aside.parent, ignore_errors=True)


def _alive(pid: int) -> bool:
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    return True


def clean_incoming(root: pathlib.Path) -> None:
    """Removes the folders that killed adds left half written (those of live processes stay)."""
    folder = root / INCOMING
    if not folder.is_dir():
        return
    for entry in folder.iterdir():
        pid = entry.name.partition("-")[0]
        if pid.isdigit() and not _alive(int(pid)):
            shutil.rmtree(entry, ignore_errors=True)
    try:
        folder.rmdir()  # only when empty
    except OSError:
        pass
