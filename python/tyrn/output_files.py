"""Writing a command's output file without ever losing one.

Every command that writes a file asks `check_output` first and writes through
`replacing`: the output may not be the command's own input (the same file by device and
inode, whatever names or links lead to it), an existing file is kept unless the user said
--force, a directory or a FIFO or device is refused before anything opens it, and the new
content goes to a temporary file in the same folder that is renamed over the target only
once it is complete. A failure or Ctrl-C half-way leaves the old file as it was.
"""

from __future__ import annotations

import os
import secrets
import stat
import tempfile
from collections.abc import Iterable, Iterator, Sequence
from contextlib import contextmanager
from typing import IO, Any, BinaryIO

STANDARD_OUTPUT = "-"


class OutputRefused(Exception):
    """The output cannot or may not be written; the message is one line for the user."""


def format_of(
    path: str | None, given: str | None, known: Sequence[str], default: str | None = None, *, option: bool = True
) -> str:
    """The format named by `given`, else by the path's extension, else `default`; `option`
    says whether the command has a --format to name it with.

    Raises OutputRefused for an extension that is no known format, so `-o out.xlsx` is not
    silently written as something else.
    """
    if given is not None:
        if given not in known:
            raise OutputRefused(f"unknown format '{given}'; the formats are {', '.join(known)}")
        return given
    extension = "" if path is None or path == STANDARD_OUTPUT else os.path.splitext(path)[1]
    name = extension.lower().lstrip(".")
    if name in known:
        return name
    if not extension and default is not None:
        return default
    shown = f"'{extension}'" if extension else "no extension"
    raise OutputRefused(
        f"'{path}' has {shown}, which names no format this command writes; "
        f"use {'one of ' if len(known) > 1 else ''}{', '.join('.' + k for k in known)}"
        + (", or give --format" if option else "")
    )


def unwritten(path: str, error: OSError) -> OutputRefused:
    """The refusal for a write to `path` that failed half-way (the disk full, say)."""
    return OutputRefused(f"cannot write '{path}': {error.strerror or error}; it was not changed")


def _identity(status: os.stat_result) -> tuple[int, int]:
    return status.st_dev, status.st_ino


def check_output(path: str, *, inputs: Iterable[str] = (), force: bool) -> None:
    """Raises OutputRefused when `path` may not be written: see the module's description.

    The folder must take a new file, which is tried.
    """
    if not path:
        raise OutputRefused("the output needs a file name")
    if path.endswith(os.sep) and not os.path.isdir(path):
        raise OutputRefused(f"'{path}' names a directory, which does not exist; give a file name")
    try:
        target = os.stat(path)  # through symbolic links: what would be written is their target
    except FileNotFoundError:
        _probe_folder(path)
        return
    except OSError as error:
        raise OutputRefused(f"cannot write '{path}': {error.strerror or error}") from None
    _refuse_inputs(target, inputs, f"'{path}'")
    if stat.S_ISDIR(target.st_mode):
        raise OutputRefused(f"'{path}' is a directory; give a file name")
    if not stat.S_ISREG(target.st_mode):
        raise OutputRefused(f"'{path}' is {_kind(target.st_mode)}, not a regular file; give a file name")
    if not force:
        raise OutputRefused(f"'{path}' exists; --force overwrites it")
    _probe_folder(path)


def _probe_folder(path: str) -> None:
    # Making a file is the only sure test: permissions alone miss read-only file systems
    # and root, and a command should fail before it spends time on the board or the input.
    folder = os.path.dirname(os.path.realpath(path))
    try:
        with tempfile.NamedTemporaryFile(dir=folder, prefix=".tyrn-probe-"):
            pass
    except OSError as error:
        raise OutputRefused(f"cannot write '{path}': {error.strerror or error}") from None


def check_standard_output(stream: IO[Any], *, inputs: Iterable[str]) -> None:
    """Raises OutputRefused when the output the shell opened (`>> FILE`) is an input."""
    try:
        out = os.fstat(stream.fileno())
    except (OSError, ValueError, AttributeError):
        return  # not a file, or closed: nothing to compare
    _refuse_inputs(out, inputs, "standard output")


def _refuse_inputs(target: os.stat_result, inputs: Iterable[str], shown: str) -> None:
    for source in inputs:
        try:
            if _identity(os.stat(source)) == _identity(target):
                raise OutputRefused(f"{shown} is the input '{source}'; writing it would destroy what is read")
        except FileNotFoundError:
            continue


def _kind(mode: int) -> str:
    if stat.S_ISFIFO(mode):
        return "a FIFO"
    if stat.S_ISCHR(mode) or stat.S_ISBLK(mode):
        return "a device"
    if stat.S_ISSOCK(mode):
        return "a socket"
    return "a special file"


def open_new_regular(path: str, *, force: bool) -> BinaryIO:
    """`path` opened for writing from its start, refusing anything but a regular file.

    For outputs written in place (a recording that must survive a crash). The open itself
    does not block: a FIFO that appeared after `check_output` fails here instead of hanging
    until a reader comes.
    """
    flags = os.O_WRONLY | os.O_CREAT | os.O_NONBLOCK | os.O_CLOEXEC | (0 if force else os.O_EXCL)
    try:
        fd = os.open(path, flags, 0o666)
    except FileExistsError:
        raise OutputRefused(f"'{path}' exists; --force overwrites it") from None
    except OSError as error:
        raise OutputRefused(f"cannot write '{path}': {error.strerror or error}") from None
    try:
        mode = os.fstat(fd).st_mode
        if not stat.S_ISREG(mode):
            raise OutputRefused(f"'{path}' is {_kind(mode)}, not a regular file; give a file name")
        os.set_blocking(fd, True)
        os.ftruncate(fd, 0)
        stream = os.fdopen(fd, "wb")
        stream.raw.name = path  # type: ignore[attr-defined]  # as open() names it, for messages
        return stream
    except BaseException:
        os.close(fd)
        raise


@contextmanager
def replacing(path: str) -> Iterator[BinaryIO]:
    """A temporary file beside `path` that takes its place when the block ends without an
    exception, and is removed otherwise.

    A symbolic link at `path` is kept: its target is what gets replaced. The new file gets
    the permissions and, where allowed, the owner the old one had; a new file gets those of
    any file made here (the umask applies).
    """
    target = os.path.realpath(path)
    fd, temporary = _make_temporary(path, target)
    try:
        with os.fdopen(fd, "wb") as out:
            yield out
            out.flush()
            _take_over(out.fileno(), target)
            os.fsync(out.fileno())
        os.replace(temporary, target)
    except BaseException:
        try:
            os.unlink(temporary)
        except FileNotFoundError:
            pass
        raise


def _make_temporary(path: str, target: str) -> tuple[int, str]:
    folder, name = os.path.split(target)
    for _ in range(100):
        temporary = os.path.join(folder, f".{name}.{secrets.token_hex(4)}.part")
        try:
            # Not tempfile.mkstemp: its files are private (0600) whatever the umask says.
            return os.open(temporary, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_CLOEXEC, 0o666), temporary
        except FileExistsError:
            continue
        except OSError as error:
            raise OutputRefused(f"cannot write '{path}': {error.strerror or error}") from None
    raise OutputRefused(f"cannot write '{path}': no free temporary name beside it")


def _take_over(fd: int, target: str) -> None:
    try:
        old = os.stat(target)
    except FileNotFoundError:
        return
    os.fchmod(fd, stat.S_IMODE(old.st_mode))
    try:
        os.fchown(fd, old.st_uid, old.st_gid)
    except PermissionError:
        pass  # only root may give a file away; the file is then the writer's
